// One browser's WebSocket connection: the handshake, the read loop that keeps it alive and
// answers the browser's control frames, and the bounded outgoing queue that the hub's
// broadcasts fill. The connection writes its frames itself, as many queued frames as the
// socket takes in one system call: a time message costs one send and no asynchronous
// operation, and a full-state push leaves in a few writes instead of one per message.
#pragma once

#include "net/connection_slots.h"
#include "net/router.h"
#include "net/send_queue.h"
#include "net/ws_frame.h"
#include "push/hub.h"
#include "status/counters.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace tarny {

class WsSession : public HubClient, public std::enable_shared_from_this<WsSession> {
  public:
    // A write to which the socket has taken no bytes for this long fails and closes the
    // connection. The limit is on progress, not on the whole frame: a browser on a slow link
    // (or a busy board) that takes the radar image a piece at a time may need longer than
    // this for all of it, and closing it would only make it reconnect, be sent the image
    // again and be closed again, for ever. A browser that stops reading takes nothing.
    static constexpr std::chrono::seconds kWriteTimeout{10};
    // A peer that sends nothing for half this long is pinged; one that then still sends
    // nothing (not even the pong that browsers answer by themselves) is dropped this long
    // after the last bytes it sent. This also ends connections whose peer broke the protocol
    // and then went silent, which would otherwise wait for its side of the closing handshake
    // for ever.
    static constexpr std::chrono::seconds kIdleTimeout{20};
    // Browsers send nothing we read; a small limit keeps a hostile peer from costing memory.
    static constexpr std::size_t kReadMessageMax = 64 * 1024;
    // The kernel's send buffer of one connection (Linux doubles it for its bookkeeping). Left
    // to autotuning it grows to 4 MB, and a thousand connections that each take a copy of
    // the radar image at once push the kernel into TCP memory pressure: it drops packets on
    // every connection, and a connection whose congestion control then measured a few MB/s
    // keeps that pace long after. The rest of a message waits in our queue, which holds
    // the one shared copy.
    static constexpr int kSendBufferBytes = 64 * 1024;

    // `slot` is the connection's place in the server's count, held until the session ends.
    WsSession(boost::beast::tcp_stream stream, std::string client_address,
              std::chrono::steady_clock::time_point started, OnOpen on_open,
              ConnectionSlot slot = {});

    // Completes the handshake for `request` (checked by the route), registers with the hub,
    // runs the "on open" hook and reads until the connection ends.
    void run(const HttpRequest& request);

    void deliver(Message message, Delivery delivery) override;
    void deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) override;
    void close_link() override;
    std::string local_address() const override { return local_address_; }

  private:
    void on_accept(boost::beast::error_code ec);
    void read_next();
    void on_read(boost::beast::error_code ec, std::size_t size);
    void on_control(ws::Opcode opcode, std::string_view payload);
    void send_close(std::string payload);
    void arm_idle_check();
    void on_idle_check();
    // Queues without writing; false when the connection is closing or was over a bound.
    bool enqueue(Message message, Delivery delivery, ws::Opcode opcode = ws::Opcode::kText);
    void flush();
    void start_front();
    void consume_written(std::size_t written);
    void write_rest_of_front();
    void arm_write_watchdog(std::chrono::steady_clock::time_point deadline);
    // Counts the connection as dropped for `reason`, once, unless it has already ended.
    void count_drop(DropReason reason);
    void fail_write(const std::string& reason);
    void close_socket();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer write_timer_;
    boost::asio::steady_timer idle_timer_;
    std::shared_ptr<const std::string> handshake_response_;
    std::array<char, 8192> read_buffer_;
    ws::FrameReader reader_{kReadMessageMax};
    SendQueue queue_;
    std::array<std::uint8_t, ws::kMaxHeaderSize> front_header_;  // while its rest is written
    std::size_t front_written_ = 0;  // bytes of the front frame, header included, sent so far
    bool front_started_ = false;     // the front frame's write has begun
    // When the front frame's write began or the socket last took some of it.
    std::chrono::steady_clock::time_point last_progress_;
    bool accepted_ = false;  // the handshake response is out: frames may follow
    bool waiting_for_socket_ = false;
    bool watchdog_armed_ = false;
    std::chrono::steady_clock::time_point last_heard_;  // the peer's last bytes, or the upgrade
    bool ping_sent_ = false;                            // since the peer's last bytes
    bool close_queued_ = false;  // our close frame is on its way: nothing follows it
    bool closed_ = false;
    bool drop_counted_ = false;            // the server's reason for ending it is counted
    boost::beast::error_code end_reason_;  // why we ended the connection, for its last line
    std::string client_address_;
    std::string local_address_;
    std::string target_;
    std::chrono::steady_clock::time_point started_;
    OnOpen on_open_;
    ConnectionSlot slot_;
};

// "host:port" of an endpoint, with IPv4-mapped IPv6 addresses shown as IPv4.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_port = true);

}  // namespace tarny
