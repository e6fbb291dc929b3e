// The HTTP/1.1 server: listens on all interfaces, gives each connection (an HttpSession) its
// own strand of a small pool of I/O threads, keeps count of the open ones, and shuts down
// gracefully: idle connections closed at once, requests in progress awaited up to a deadline.
// Connections are bounded in number (HTTP and WebSocket together), and HTTP connections in
// time and memory (see HttpLimits).
#pragma once

#include "net/connection_slots.h"
#include "net/router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// The bounds of every connection that has not become a WebSocket, and of the number of
// connections. Tests make them smaller; the server runs with these defaults.
struct HttpLimits {
    using seconds = std::chrono::seconds;
    // A new connection's first byte.
    std::chrono::steady_clock::duration first_byte = seconds(10);
    // The whole request head, from its first byte.
    std::chrono::steady_clock::duration head = seconds(10);
    // The longest pause in a body: the time in which the next part of it must have come.
    std::chrono::steady_clock::duration body_gap = seconds(10);
    // The whole body, from the end of the head.
    std::chrono::steady_clock::duration body = seconds(60);
    // A kept-alive connection waiting for its next request.
    std::chrono::steady_clock::duration keep_alive_idle = seconds(30);
    // Writing one response (the WebSocket write limit).
    std::chrono::steady_clock::duration write = seconds(10);
    // Open connections at most, HTTP and WebSocket together; fewer when the open-file limit
    // leaves less room beside kReservedDescriptors.
    std::size_t max_connections = 4096;
};

// The connection cap for `wanted` connections under an open-file limit of
// `open_file_limit` descriptors (UINT64_MAX: none), kReservedDescriptors kept aside.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit);

class HttpServer {
  public:
    static constexpr size_t kHeaderLimit = 8 * 1024;
    // No route reads a body: a larger one is refused (413) when its head declares it, before
    // a byte of it is read, or (chunked) as soon as it passes the limit. Thousands of
    // connections each holding a large body would otherwise take the board's memory.
    static constexpr size_t kBodyLimit = 8 * 1024;
    // What one connection's read buffer holds at most: a whole head, or a body's worth of
    // chunk framing (a chunk-size line or a trailer that never ends stops here).
    static constexpr size_t kReadBufferLimit = kHeaderLimit + kBodyLimit;
    // Descriptors kept out of the connections' reach: standard streams, the I/O context, the
    // listener, the log, the collectors' transfers and name look-ups, the NTP sockets.
    static constexpr size_t kReservedDescriptors = 128;
    // The fewest connections the cap allows, however low the open-file limit.
    static constexpr size_t kMinConnections = 16;

    explicit HttpServer(const Router& router, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on ":" + `port` (a number or a service name) on every interface; on failure
    // the error text, such as "listen tcp :8084: bind: address already in use".
    std::optional<std::string> listen(const std::string& port);
    // The port listened on (0 before a listen that succeeded), kept from then on: the acceptor
    // itself belongs to the I/O threads, which close it at shutdown.
    unsigned short port() const;
    // Serves on `threads` I/O threads until stop().
    void start(int threads);
    // Stops accepting, closes idle connections, and waits for requests in progress until
    // `limit` has passed ("context deadline exceeded" then). WebSocket connections are left.
    std::optional<std::string> shutdown(std::chrono::steady_clock::duration limit);
    // Ends every connection still open and joins the I/O threads.
    void stop();

    // How many connections may be open at once: HttpLimits::max_connections, or fewer under
    // the process's open-file limit.
    std::size_t connection_cap() const { return slots_->capacity(); }
    std::size_t open_connections() const { return slots_->open(); }

  private:
    void accept_next();
    void refuse_connection(boost::asio::ip::tcp::socket socket);

    const Router& router_;
    const HttpLimits limits_;
    std::shared_ptr<ConnectionSlots> slots_;
    unsigned short port_ = 0;
    bool refusing_ = false;  // in a burst of refused connections (on the acceptor's strand)
    std::shared_ptr<HttpConnections> connections_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_retry_;
    std::vector<std::thread> threads_;
};

}  // namespace tarny
