#include "net/http_session.h"

#include "net/http_server.h"
#include "net/ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <ctime>

namespace tarny {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The Date header's value for now.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buf;
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, const Router& router,
                         std::shared_ptr<HttpConnections> connections)
    : stream_(std::move(socket)), router_(router), connections_(std::move(connections)) {
    beast::error_code ec;
    client_address_ = endpoint_text(stream_.socket().remote_endpoint(ec), false);
}

void HttpSession::start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void HttpSession::begin_shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->closing_ = true;
        if (self->reading_ && self->buffer_.size() == 0) self->close();
    });
}

void HttpSession::read_next() {
    if (closing_) return close();
    parser_.emplace();
    parser_->header_limit(HttpServer::kHeaderLimit);
    parser_->body_limit(HttpServer::kBodyLimit);
    reading_ = true;
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

void HttpSession::on_read(beast::error_code ec) {
    reading_ = false;
    started_ = std::chrono::steady_clock::now();
    if (ec == http::error::header_limit) {
        return refuse(http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(http::status::bad_request);
    }
    if (ec) return close();  // the peer went away, or the server is shutting down

    HttpRequest request = parser_->release();
    Reply reply = router_.handle(request);
    if (reply.upgrade_to_websocket) {
        // The WebSocket endpoint takes the connection over; it is no HTTP connection now.
        auto ws = std::make_shared<WsSession>(std::move(stream_), client_address_, started_,
                                              std::move(reply.on_open));
        ws->run(std::move(request));
        connections_->remove(shared_from_this());
        return;
    }
    bool keep_alive = request.keep_alive() && !closing_;
    std::string path, query;
    if (!decode_request_target(request.target(), path, query)) path = request.target();
    write(std::move(reply), request.method() == http::verb::head, keep_alive,
          std::string(request.method_string()), path);
}

void HttpSession::refuse(http::status status) {
    std::string text =
        fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
    write(Reply::text(status, "text/plain; charset=utf-8", text), false, false, "-", "-");
}

void HttpSession::write(Reply reply, bool head, bool keep_alive, std::string method,
                        std::string path) {
    auto response = std::make_shared<http::response<http::span_body<const char>>>();
    response->result(reply.status);
    response->version(11);
    for (const auto& field : reply.headers)
        response->set(field.name_string(), field.value());
    response->set(http::field::date, http_date());
    response->keep_alive(keep_alive);
    response->body() = {reply.body.data(), reply.body.size()};
    response->prepare_payload();
    if (head) response->body() = {};
    auto owned = reply.owned;
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, owned, keep_alive, method = std::move(method),
         path = std::move(path)](beast::error_code ec, size_t) {
            log_request(self->started_, response->result_int(), self->client_address_, method,
                        path);
            if (ec || !keep_alive) return self->close();
            self->read_next();
        });
}

void HttpSession::close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    connections_->remove(shared_from_this());
}

}  // namespace tarny
