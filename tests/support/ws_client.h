// A small WebSocket client for tests: connects to the server on loopback and collects every
// message it receives on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarny::test {

class WsClient {
  public:
    // Connects and completes the handshake; throws on failure.
    explicit WsClient(unsigned short port, const std::string& path = "/ws",
                      const std::string& origin = "");
    ~WsClient();

    // The next message, waiting up to `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for a message equal to `text` (skipping others); true when it came in time.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every message received so far, in order.
    std::vector<std::string> received();
    // True once the server ended the connection.
    bool closed();
    void send_text(const std::string& text);
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread reader_;
};

// One HTTP exchange on a fresh connection: sends `raw` as it stands and reads one response.
struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // with status 0: what went wrong ("connect: ...", "read: ...")
    std::string header(const std::string& name) const;  // "" when absent
};
HttpAnswer http_exchange(unsigned short port, const std::string& raw);
HttpAnswer http_get(unsigned short port, const std::string& target, bool head = false);

// A client that completes the handshake and then never reads again.
class StalledClient {
  public:
    explicit StalledClient(unsigned short port) : socket_(ioc_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // A small receive buffer so the server's writes back up soon.
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        std::string handshake =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(handshake));
        char status[12];
        boost::asio::read(socket_, boost::asio::buffer(status));
    }

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace tarny::test
