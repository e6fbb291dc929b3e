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

HttpSession::HttpSession(tcp::socket socket, const Router& router, const HttpLimits& limits,
                         ConnectionSlot slot, std::shared_ptr<HttpConnections> connections)
    : stream_(std::move(socket)),
      deadline_(stream_.get_executor()),
      router_(router),
      limits_(limits),
      slot_(std::move(slot)),
      connections_(std::move(connections)) {
    beast::error_code ec;
    client_address_ = endpoint_text(stream_.socket().remote_endpoint(ec), false);
}

void HttpSession::start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void HttpSession::begin_shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->closing_ = true;
        if (self->phase_ == Phase::kWaiting) self->close();
    });
}

// The deadline of the read about to start. When it passes first, the read under way is
// cancelled and its handler sees `timed_out_`; a socket read that would begin later fails
// by itself (DeadlineReader). A deadline whose read has ended meanwhile does nothing.
void HttpSession::arm_deadline(time_point deadline) {
    ++deadline_generation_;
    read_pending_ = true;
    timed_out_ = false;
    read_deadline_ = deadline;
    deadline_.expires_at(deadline);
    deadline_.async_wait(
        [self = shared_from_this(), generation = deadline_generation_](beast::error_code ec) {
            if (ec || generation != self->deadline_generation_ || !self->read_pending_) return;
            self->timed_out_ = true;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
}

// The next request: its first byte may already be here (sent along with the last one);
// otherwise wait for it, 10 s on a new connection and the keep-alive time on a used one.
void HttpSession::read_next() {
    if (closing_) return close();
    parser_.emplace();
    parser_->header_limit(HttpServer::kHeaderLimit);
    parser_->body_limit(HttpServer::kBodyLimit);
    if (buffer_.size() > 0) return read_head();
    phase_ = Phase::kWaiting;
    arm_deadline(std::chrono::steady_clock::now() +
                 (answered_ ? limits_.keep_alive_idle : limits_.first_byte));
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](beast::error_code ec) { self->on_first_byte(ec); });
}

void HttpSession::on_first_byte(beast::error_code ec) {
    read_pending_ = false;
    deadline_.cancel();
    // Nothing of a request has come: a connection over its time, or one being shut down,
    // just ends.
    if (ec || timed_out_ || closing_) return close();
    read_head();
}

void HttpSession::read_head() {
    phase_ = Phase::kHead;
    arm_deadline(std::chrono::steady_clock::now() + limits_.head);
    http::async_read_header(
        reader_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

// One step of the body: it must make progress within the gap limit, and end in time.
void HttpSession::read_body() {
    phase_ = Phase::kBody;
    arm_deadline(std::min(std::chrono::steady_clock::now() + limits_.body_gap, body_ends_));
    http::async_read_some(
        reader_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

void HttpSession::on_read(beast::error_code ec) {
    read_pending_ = false;
    deadline_.cancel();
    if (timed_out_ || ec == beast::error::timeout) return refuse(http::status::request_timeout);
    if (ec) return on_read_failure(ec);
    if (parser_->is_done()) return on_request();
    if (phase_ == Phase::kHead) body_ends_ = std::chrono::steady_clock::now() + limits_.body;
    read_body();
}

void HttpSession::on_read_failure(beast::error_code ec) {
    if (ec == http::error::header_limit) {
        return refuse(http::status::request_header_fields_too_large);
    }
    // A body over its limit, or a chunk-size line or trailer that filled the read buffer.
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
        return refuse(http::status::payload_too_large);
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(http::status::bad_request);
    }
    close();  // the peer went away, or the server is shutting down
}

void HttpSession::on_request() {
    phase_ = Phase::kAnswering;
    started_ = std::chrono::steady_clock::now();
    HttpRequest request = parser_->release();
    Reply reply = router_.handle(request);
    if (reply.upgrade_to_websocket) {
        // The WebSocket endpoint takes the connection over; it is no HTTP connection now.
        auto ws = std::make_shared<WsSession>(std::move(stream_), client_address_, started_,
                                              std::move(reply.on_open), std::move(slot_));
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

// Answers a request that could not be read (nothing was sent for it yet) and closes.
void HttpSession::refuse(http::status status) {
    phase_ = Phase::kAnswering;
    started_ = std::chrono::steady_clock::now();
    std::string text = fmt::format("{} {}", static_cast<unsigned>(status),
                                   std::string_view(http::obsolete_reason(status)));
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
    const bool logged = reply.request_log == RequestLog::kWritten;
    stream_.expires_after(limits_.write);  // a peer that stops reading is dropped
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, owned, logged, keep_alive, method = std::move(method),
         path = std::move(path)](beast::error_code ec, size_t) {
            if (logged) {
                log_request(self->started_, response->result_int(), self->client_address_, method,
                            path);
            }
            self->stream_.expires_never();
            self->answered_ = true;
            if (ec || !keep_alive) return self->close();
            self->read_next();
        });
}

void HttpSession::close() {
    deadline_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    connections_->remove(shared_from_this());
}

}  // namespace tarny
