// One HTTP/1.1 connection: reads one request after another within the server's limits,
// answers each through the router, and hands the connection over to the WebSocket endpoint
// when a route asks for an upgrade.
//
// A request is read in three steps, each under its own deadline (HttpLimits): waiting for its
// first byte (a new connection's first request, or the next one on a kept-alive connection),
// the head from that byte on, and the body, which must keep coming and end in time (a body
// over HttpServer::kBodyLimit is refused as soon as the head declares it). A
// deadline that passes while a request is under way is answered 408 and the connection
// closed; one that passes while waiting is only a close.
#pragma once

#include "net/connection_slots.h"
#include "net/http_server.h"
#include "net/router.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarny {

struct HttpConnections;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    // `connections` is told when the connection is no HTTP connection any more; `slot` is the
    // connection's place in the server's count, handed on to a WebSocket.
    HttpSession(boost::asio::ip::tcp::socket socket, const Router& router, const HttpLimits& limits,
                ConnectionSlot slot, std::shared_ptr<HttpConnections> connections);

    void start();
    // Graceful shutdown: an idle connection closes now, a busy one after its answer.
    void begin_shutdown();

  private:
    using time_point = std::chrono::steady_clock::time_point;
    enum class Phase { kWaiting, kHead, kBody, kAnswering };

    // The connection as the request parser reads it. A head or a body is read in many socket
    // reads; each one that would begin after the read's deadline fails at once with a
    // timeout instead, so a peer that keeps feeding bytes cannot outrun the deadline, however
    // slowly the server gets round to it.
    class DeadlineReader {
      public:
        using executor_type = boost::asio::ip::tcp::socket::executor_type;

        DeadlineReader(boost::beast::tcp_stream& stream, const time_point& deadline)
            : stream_(stream), deadline_(deadline) {}
        executor_type get_executor() { return stream_.socket().get_executor(); }

        template <class MutableBuffers, class ReadHandler>
        auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
            return boost::asio::async_initiate<ReadHandler,
                                               void(boost::beast::error_code, std::size_t)>(
                [this](auto handler, const MutableBuffers& buffers) {
                    if (std::chrono::steady_clock::now() >= deadline_) {
                        boost::asio::post(
                            get_executor(),
                            boost::beast::bind_front_handler(
                                std::move(handler),
                                boost::beast::error_code(boost::beast::error::timeout),
                                std::size_t{0}));
                        return;
                    }
                    stream_.socket().async_read_some(buffers, std::move(handler));
                },
                handler, buffers);
        }

      private:
        boost::beast::tcp_stream& stream_;
        const time_point& deadline_;
    };

    void read_next();
    void on_first_byte(boost::beast::error_code ec);
    void read_head();
    void read_body();
    void on_read(boost::beast::error_code ec);
    // A read that failed: refused with a status, or the connection closed.
    void on_read_failure(boost::beast::error_code ec);
    void on_request();
    void arm_deadline(time_point deadline);
    void refuse(http::status status);
    void write(Reply reply, bool head, bool keep_alive, std::string method, std::string path);
    void close();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_{HttpServer::kReadBufferLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
    boost::asio::steady_timer deadline_;
    time_point read_deadline_;  // of the read under way
    DeadlineReader reader_{stream_, read_deadline_};
    const Router& router_;
    const HttpLimits limits_;
    ConnectionSlot slot_;
    std::shared_ptr<HttpConnections> connections_;
    std::string client_address_;
    time_point started_;
    time_point body_ends_;  // the body's whole-body deadline
    Phase phase_ = Phase::kWaiting;
    unsigned deadline_generation_ = 0;  // which read the armed deadline belongs to
    bool read_pending_ = false;
    bool timed_out_ = false;  // the pending read was ended by its deadline
    bool answered_ = false;   // a response has gone out on this connection
    bool closing_ = false;
};

}  // namespace tarny
