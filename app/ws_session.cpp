#include "ws_session.h"

#include "log.h"
#include "push.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarny {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

std::string endpoint_text(const net::ip::tcp::endpoint& endpoint, bool with_port) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    if (!with_port) return address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

WsSession::WsSession(beast::tcp_stream stream, std::string client_address,
                     std::chrono::steady_clock::time_point started)
    : ws_(std::move(stream)),
      write_timer_(ws_.get_executor()),
      client_address_(std::move(client_address)),
      started_(started) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    local_address_ = endpoint_text(socket.local_endpoint(ec));
    // A time message must leave at once, not wait behind the acknowledgement of the radar
    // message written before it.
    socket.set_option(net::ip::tcp::no_delay(true), ec);
}

void WsSession::run(HttpRequest request) {
    target_ = std::string(request.target());
    // No time limits of the stream's own: a browser may stay connected for months.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    // Browsers send nothing we read; a small limit keeps a hostile peer from costing memory.
    ws_.read_message_max(64 * 1024);
    // Each message goes out as one frame in one write, however large: no 4 KB fragments.
    ws_.auto_fragment(false);
    ws_.async_accept(request, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
}

void WsSession::on_accept(beast::error_code ec) {
    if (ec) {
        logf("{} Error upgrading: {} \n", "wsHandler()", ec.message());
        log_request(started_, 400, client_address_, "GET", target_);
        return;
    }
    // Once open, a silent peer is pinged and, when it stays silent, dropped.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   std::chrono::seconds(kIdleTimeout), true});
    auto self = shared_from_this();
    hub.f_Hub_Register(self);
    f_websock_send_TickerC_5sec();
    read_next();
}

void WsSession::read_next() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->on_read(ec);
    });
}

void WsSession::on_read(beast::error_code ec) {
    if (ec) {
        logf("{} Client disconnected or error: {}\n", "wsHandler()", ec.message());
        log_request(started_, 101, client_address_, "GET", target_);
        auto self = shared_from_this();
        hub.f_Hub_Unregister(self);
        close_socket();
        return;
    }
    read_buffer_.consume(read_buffer_.size());  // whatever the browser sends is ignored
    read_next();
}

void WsSession::deliver(Message message, Delivery delivery) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), message = std::move(message), delivery]() mutable {
                  if (self->enqueue(std::move(message), delivery) && !self->writing_) {
                      self->write_next();
                  }
              });
}

void WsSession::deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) {
    net::post(ws_.get_executor(), [self = shared_from_this(), messages] {
        for (const auto& m : *messages)
            if (!self->enqueue(m.message, m.delivery)) return;
        if (!self->writing_) self->write_next();
    });
}

void WsSession::close_link() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
}

bool WsSession::enqueue(Message message, Delivery delivery) {
    if (closed_) return false;
    if (auto refused = queue_.push(std::move(message), delivery, writing_)) {
        fail_write(*refused);
        return false;
    }
    return true;
}

void WsSession::write_next() {
    if (queue_.size() > 1) set_corked(true);
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    if (!watchdog_armed_) arm_write_watchdog(write_started_ + kWriteTimeout);
    ws_.text(true);
    ws_.async_write(
        net::buffer(*queue_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
}

// One timer watches whichever write is in flight, instead of a timer set and cancelled for
// every message: it wakes when the write it was set for would be overdue, and when a later
// write has taken its place it sleeps on until that one's deadline.
void WsSession::arm_write_watchdog(std::chrono::steady_clock::time_point deadline) {
    watchdog_armed_ = true;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        self->watchdog_armed_ = false;
        if (ec || self->closed_ || !self->writing_) return;
        auto due = self->write_started_ + kWriteTimeout;
        if (std::chrono::steady_clock::now() < due) {
            self->arm_write_watchdog(due);
            return;
        }
        self->fail_write(fmt::format("write not finished after {}s; closing the connection",
                                     kWriteTimeout.count()));
    });
}

void WsSession::on_write(beast::error_code ec) {
    writing_ = false;
    if (ec) {
        fail_write(ec.message());
        return;
    }
    queue_.pop();
    if (closed_) return;
    if (!queue_.empty()) {
        write_next();
    } else {
        set_corked(false);
    }
}

// While more messages wait, the kernel holds back partly filled packets (TCP_CORK) until the
// queue is empty: a full-state push reaches the browser in a few packets instead of one per
// message, which spares both ends most of the per-packet work. A lone time message is never
// held back; the kernel would send corked data after 200 ms in any case.
void WsSession::set_corked(bool corked) {
    if (corked == corked_) return;
    corked_ = corked;
    int value = corked ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
}

void WsSession::fail_write(const std::string& reason) {
    if (closed_) return;
    logf("Error sending to client: {}\n", reason);
    close_socket();  // the read loop then ends and unregisters the connection
}

void WsSession::close_socket() {
    if (closed_) return;
    closed_ = true;
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
}

}  // namespace tarny
