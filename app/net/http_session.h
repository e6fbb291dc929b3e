// One HTTP/1.1 connection: reads one request after another within the server's limits,
// answers each through the router, and hands the connection over to the WebSocket endpoint
// when a route asks for an upgrade.
#pragma once

#include "net/router.h"

#include <boost/asio/ip/tcp.hpp>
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
    // `connections` is told when the connection is no HTTP connection any more.
    HttpSession(boost::asio::ip::tcp::socket socket, const Router& router,
                std::shared_ptr<HttpConnections> connections);

    void start();
    // Graceful shutdown: an idle connection closes now, a busy one after its answer.
    void begin_shutdown();

  private:
    void read_next();
    void on_read(boost::beast::error_code ec);
    void refuse(http::status status);
    void write(Reply reply, bool head, bool keep_alive, std::string method, std::string path);
    void close();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const Router& router_;
    std::shared_ptr<HttpConnections> connections_;
    std::string client_address_;
    std::chrono::steady_clock::time_point started_;
    bool reading_ = false;
    bool closing_ = false;
};

}  // namespace tarny
