// The HTTP/1.1 server: listens on all interfaces, gives each connection (an HttpSession) its
// own strand of a small pool of I/O threads, keeps count of the open ones, and shuts down
// gracefully: idle connections closed at once, requests in progress awaited up to a deadline.
#pragma once

#include "net/router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarny {

class HttpSession;

// The open HTTP connections, for the graceful shutdown. Connections leave when they close or
// become WebSockets; none is added once the shutdown has begun.
struct HttpConnections {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::shared_ptr<HttpSession>> open;
    bool shutting_down = false;

    void add(const std::shared_ptr<HttpSession>& session);
    void remove(const std::shared_ptr<HttpSession>& session);
};

class HttpServer {
  public:
    static constexpr size_t kHeaderLimit = 8 * 1024;
    static constexpr size_t kBodyLimit = 1024 * 1024;

    explicit HttpServer(const Router& router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on ":" + `port` (a number or a service name) on every interface; on failure
    // the error text, such as "listen tcp :8084: bind: address already in use".
    std::optional<std::string> listen(const std::string& port);
    unsigned short port() const;
    // Serves on `threads` I/O threads until stop().
    void start(int threads);
    // Stops accepting, closes idle connections, and waits for requests in progress until
    // `limit` has passed ("context deadline exceeded" then). WebSocket connections are left.
    std::optional<std::string> shutdown(std::chrono::steady_clock::duration limit);
    // Ends every connection still open and joins the I/O threads.
    void stop();

  private:
    void accept_next();

    const Router& router_;
    std::shared_ptr<HttpConnections> connections_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_retry_;
    std::vector<std::thread> threads_;
};

}  // namespace tarny
