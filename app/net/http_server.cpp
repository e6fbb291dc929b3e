#include "net/http_server.h"

#include "core/log.h"
#include "net/ws_session.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

namespace tarny {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class HttpSession;

struct HttpServer::Connections {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::shared_ptr<HttpSession>> open;  // only HTTP: upgraded connections leave
    bool shutting_down = false;

    void add(const std::shared_ptr<HttpSession>& session);
    void remove(const std::shared_ptr<HttpSession>& session);
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, const Router& router,
                std::shared_ptr<HttpServer::Connections> connections)
        : stream_(std::move(socket)), router_(router), connections_(std::move(connections)) {
        beast::error_code ec;
        client_address_ = endpoint_text(stream_.socket().remote_endpoint(ec), false);
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
    }

    // Graceful shutdown: an idle connection closes now, a busy one after its answer.
    void begin_shutdown() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->closing_ = true;
            if (self->reading_ && self->buffer_.size() == 0) self->close();
        });
    }

  private:
    void read_next() {
        if (closing_) return close();
        parser_.emplace();
        parser_->header_limit(HttpServer::kHeaderLimit);
        parser_->body_limit(HttpServer::kBodyLimit);
        reading_ = true;
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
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

    void refuse(http::status status) {
        std::string text =
            fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
        write(Reply::text(status, "text/plain; charset=utf-8", text), false, false, "-", "-");
    }

    void write(Reply reply, bool head, bool keep_alive, std::string method, std::string path) {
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

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
        connections_->remove(shared_from_this());
    }

    static std::string http_date() {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        return buf;
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const Router& router_;
    std::shared_ptr<HttpServer::Connections> connections_;
    std::string client_address_;
    std::chrono::steady_clock::time_point started_;
    bool reading_ = false;
    bool closing_ = false;
};

void HttpServer::Connections::add(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex);
    if (!shutting_down) open.insert(session);
}

void HttpServer::Connections::remove(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex);
    if (open.erase(session) > 0) changed.notify_all();
}

HttpServer::HttpServer(const Router& router)
    : router_(router),
      connections_(std::make_shared<Connections>()),
      // The accept loop, its retry timer and the close at shutdown share one strand: with
      // several I/O threads, an accept completing on one must not see the close on another.
      acceptor_(net::make_strand(ioc_)),
      accept_retry_(acceptor_.get_executor()) {}

HttpServer::~HttpServer() {
    stop();
}

std::optional<std::string> HttpServer::listen(const std::string& port) {
    auto failure = [&](std::string_view operation, const beast::error_code& ec) {
        std::string reason = ec.message();
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
        acceptor_.close();
        return fmt::format("listen tcp :{}: {}: {}", port, operation, reason);
    };
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(tcp::v6(), "", port,
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) results = resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return failure("lookup", ec);
    unsigned short port_number = results.begin()->endpoint().port();

    // One dual-stack socket where the host has IPv6, else IPv4 only.
    tcp::endpoint endpoint(tcp::v6(), port_number);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) {
        acceptor_.close();
        endpoint = tcp::endpoint(tcp::v4(), port_number);
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) return failure("socket", ec);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failure("bind", ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    return std::nullopt;
}

unsigned short HttpServer::port() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void HttpServer::start(int threads) {
    if (acceptor_.is_open()) accept_next();
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { ioc_.run(); });
}

void HttpServer::accept_next() {
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
            if (ec) {
                // Out of descriptors or a passing fault: try again shortly instead of spinning.
                accept_retry_.expires_after(std::chrono::milliseconds(100));
                accept_retry_.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec) accept_next();
                });
                return;
            }
            auto session = std::make_shared<HttpSession>(std::move(socket), router_, connections_);
            connections_->add(session);
            session->start();
            accept_next();
        });
}

std::optional<std::string> HttpServer::shutdown(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
    });
    std::unique_lock lock(connections_->mutex);
    connections_->shutting_down = true;
    for (const auto& session : connections_->open)
        session->begin_shutdown();
    if (!connections_->changed.wait_until(lock, deadline,
                                          [&] { return connections_->open.empty(); })) {
        return "context deadline exceeded";
    }
    return std::nullopt;
}

void HttpServer::stop() {
    ioc_.stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    std::lock_guard lock(connections_->mutex);
    connections_->open.clear();
}

}  // namespace tarny
