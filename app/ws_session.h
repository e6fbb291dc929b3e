// One browser's WebSocket connection: the handshake, the read loop that keeps it alive, and
// the bounded outgoing queue that the hub's broadcasts fill.
#pragma once

#include "hub.h"
#include "router.h"
#include "send_queue.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tarny {

class WsSession : public HubClient, public std::enable_shared_from_this<WsSession> {
  public:
    // A write that has not finished after this long fails and closes the connection.
    static constexpr std::chrono::seconds kWriteTimeout{10};
    // A peer that sends nothing for half this long is pinged; one that then still sends
    // nothing (not even the pong that browsers answer by themselves) is dropped. This also
    // ends connections whose peer broke the protocol and then went silent, which would
    // otherwise wait for its side of the closing handshake for ever.
    static constexpr std::chrono::seconds kIdleTimeout{20};

    WsSession(boost::beast::tcp_stream stream, std::string client_address,
              std::chrono::steady_clock::time_point started);

    // Completes the handshake for `request`, registers with the hub, pushes the full state
    // and reads until the connection ends.
    void run(HttpRequest request);

    void deliver(Message message, Delivery delivery) override;
    void deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) override;
    void close_link() override;
    std::string local_address() const override { return local_address_; }

  private:
    void on_accept(boost::beast::error_code ec);
    void read_next();
    void on_read(boost::beast::error_code ec);
    // Queues without starting a write; false when the connection is closed or was over a bound.
    bool enqueue(Message message, Delivery delivery);
    void write_next();
    void arm_write_watchdog(std::chrono::steady_clock::time_point deadline);
    void set_corked(bool corked);
    void on_write(boost::beast::error_code ec);
    void fail_write(const std::string& reason);
    void close_socket();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer read_buffer_;
    boost::asio::steady_timer write_timer_;
    SendQueue queue_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_started_;
    bool watchdog_armed_ = false;
    bool corked_ = false;
    bool closed_ = false;
    std::string client_address_;
    std::string local_address_;
    std::string target_;
    std::chrono::steady_clock::time_point started_;
};

// "host:port" of an endpoint, with IPv4-mapped IPv6 addresses shown as IPv4.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_port = true);

}  // namespace tarny
