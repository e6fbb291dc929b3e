#include "net/ws_session.h"

#include "core/log.h"
#include "status/counters.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <span>

namespace tarny {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Drops the first `bytes` of a sequence of buffers: what an earlier send already took.
void skip_sent(std::span<net::const_buffer> buffers, size_t bytes) {
    for (size_t i = 0; bytes > 0; ++i) {
        size_t n = std::min(bytes, buffers[i].size());
        buffers[i] += n;
        bytes -= n;
    }
}

}  // namespace

std::string endpoint_text(const net::ip::tcp::endpoint& endpoint, bool with_port) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    std::string host =
        address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
    if (!with_port) return address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

WsSession::WsSession(beast::tcp_stream stream, std::string client_address,
                     std::chrono::steady_clock::time_point started, OnOpen on_open,
                     ConnectionSlot slot)
    : socket_(stream.release_socket()),
      write_timer_(socket_.get_executor()),
      idle_timer_(socket_.get_executor()),
      client_address_(std::move(client_address)),
      started_(started),
      on_open_(std::move(on_open)),
      slot_(std::move(slot)) {
    beast::error_code ec;
    local_address_ = endpoint_text(socket_.local_endpoint(ec));
    // A time message must leave at once, not wait behind the acknowledgement of the radar
    // message written before it.
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
    socket_.set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ec);
}

void WsSession::run(const HttpRequest& request) {
    target_ = std::string(request.target());
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
    handshake_response_ = std::make_shared<const std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n");
    // Registered before the browser can see the upgrade, so that it counts as connected from
    // then on; what is broadcast meanwhile waits in the queue behind the response.
    hub.f_Hub_Register(shared_from_this());
    // The response may wait behind answers to requests the peer sent ahead of its upgrade and
    // has not read: it is held to the write limit as a frame is, and the peer's silence is
    // timed from here.
    last_heard_ = std::chrono::steady_clock::now();
    arm_idle_check();
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->accepted_ || self->closed_) return;
        self->end_reason_ = beast::error::timeout;
        self->count_drop(DropReason::kWriteLimit);
        self->close_socket();
    });
    net::async_write(socket_, net::buffer(*handshake_response_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->handshake_response_.reset();
                         self->on_accept(ec);
                     });
}

void WsSession::on_accept(beast::error_code ec) {
    auto self = shared_from_this();
    if (ec || closed_) {
        if (end_reason_) ec = end_reason_;
        logf("{} Error upgrading: {} \n", "wsHandler()", ec.message());
        log_request(started_, 400, client_address_, "GET", target_);
        hub.f_Hub_Unregister(self);
        return;
    }
    // Frames are written with plain non-blocking sends: a send that cannot take everything
    // returns at once, and the rest waits until the socket is writable.
    write_timer_.cancel();
    socket_.non_blocking(true, ec);
    accepted_ = true;
    flush();
    if (on_open_) on_open_(self, client_address_);
    read_next();
}

void WsSession::read_next() {
    socket_.async_read_some(net::buffer(read_buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t size) {
                                self->on_read(ec, size);
                            });
}

void WsSession::on_read(beast::error_code ec, size_t size) {
    if (ec) {
        // When we ended the connection, the reason is ours; otherwise the peer's.
        if (end_reason_) ec = end_reason_;
        logf("{} Client disconnected or error: {}\n", "wsHandler()", ec.message());
        log_request(started_, 101, client_address_, "GET", target_);
        auto self = shared_from_this();
        hub.f_Hub_Unregister(self);
        close_socket();
        return;
    }
    last_heard_ = std::chrono::steady_clock::now();
    ping_sent_ = false;
    // After our close frame, whatever the peer still sends is read and dropped.
    if (!close_queued_) {
        auto violation = reader_.read(
            {read_buffer_.data(), size},
            [this](ws::Opcode opcode, std::string_view payload) { on_control(opcode, payload); });
        if (violation) {
            end_reason_ = violation;
            count_drop(DropReason::kProtocolError);
            send_close(ws::close_payload(ws::close_code_for(violation)));
        }
    }
    read_next();
}

void WsSession::on_control(ws::Opcode opcode, std::string_view payload) {
    if (opcode == ws::Opcode::kPing) {
        if (enqueue(std::make_shared<const std::string>(payload), Delivery::kEvery,
                    ws::Opcode::kPong)) {
            flush();
        }
    } else if (opcode == ws::Opcode::kClose) {
        // The closing handshake: answer with the peer's own code, then end the connection.
        end_reason_ = websocket::error::closed;
        send_close(std::string(payload.substr(0, 2)));
    }
}

void WsSession::send_close(std::string payload) {
    if (enqueue(std::make_shared<const std::string>(std::move(payload)), Delivery::kEvery,
                ws::Opcode::kClose)) {
        close_queued_ = true;
        flush();
    }
}

// Keep-alive, timed from the peer's last bytes: a peer silent for half the idle time is pinged,
// and one still silent when the whole idle time has passed is dropped. A connection whose
// closing handshake has begun gets no ping: it is dropped after half the idle time instead.
void WsSession::arm_idle_check() {
    constexpr auto half = kIdleTimeout / 2;
    idle_timer_.expires_at(last_heard_ + (ping_sent_ ? kIdleTimeout : half));
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return;
        self->on_idle_check();
    });
}

void WsSession::on_idle_check() {
    const auto silent_for = std::chrono::steady_clock::now() - last_heard_;
    if (silent_for >= kIdleTimeout || (close_queued_ && silent_for >= kIdleTimeout / 2)) {
        end_reason_ = beast::error::timeout;
        count_drop(DropReason::kIdleLimit);
        close_socket();
        return;
    }
    if (silent_for >= kIdleTimeout / 2 && !ping_sent_ && !close_queued_ &&
        enqueue(std::make_shared<const std::string>(), Delivery::kEvery, ws::Opcode::kPing)) {
        ping_sent_ = true;
        flush();
    }
    arm_idle_check();
}

void WsSession::deliver(Message message, Delivery delivery) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), message = std::move(message), delivery]() mutable {
                  if (self->enqueue(std::move(message), delivery)) self->flush();
              });
}

void WsSession::deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) {
    net::post(socket_.get_executor(), [self = shared_from_this(), messages] {
        for (const auto& m : *messages)
            if (!self->enqueue(m.message, m.delivery)) return;
        self->flush();
    });
}

void WsSession::close_link() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
}

bool WsSession::enqueue(Message message, Delivery delivery, ws::Opcode opcode) {
    if (closed_ || close_queued_) return false;
    if (auto refused = queue_.push(std::move(message), delivery, front_started_, opcode)) {
        count_drop(DropReason::kQueueBound);
        fail_write(*refused);
        return false;
    }
    return true;
}

// Sends as many queued frames as the socket takes; what it does not take waits until it is
// writable again.
void WsSession::flush() {
    constexpr size_t kFramesPerSend = 32;  // two buffers each, within Asio's 64 per send
    while (accepted_ && !closed_ && !waiting_for_socket_ && !queue_.empty()) {
        start_front();
        std::array<std::array<std::uint8_t, ws::kMaxHeaderSize>, kFramesPerSend> headers;
        std::array<net::const_buffer, 2 * kFramesPerSend> buffers;
        size_t frames = std::min(queue_.size(), kFramesPerSend);
        for (size_t i = 0; i < frames; ++i) {
            const auto& entry = queue_.at(i);
            size_t header_size =
                ws::write_header(entry.opcode, entry.message->size(), headers[i].data());
            buffers[2 * i] = net::buffer(headers[i].data(), header_size);
            buffers[2 * i + 1] = net::buffer(*entry.message);
        }
        skip_sent(buffers, front_written_);
        beast::error_code ec;
        size_t written =
            socket_.write_some(std::span<const net::const_buffer>(buffers.data(), 2 * frames), ec);
        if (ec == net::error::would_block) {
            write_rest_of_front();
            return;
        }
        if (ec) {
            fail_write(ec.message());
            return;
        }
        consume_written(written);
        if (front_written_ > 0) write_rest_of_front();  // the socket is full
    }
}

// The front frame's write begins: the queue keeps it, and the write limit starts.
void WsSession::start_front() {
    if (front_started_) return;
    front_started_ = true;
    last_progress_ = std::chrono::steady_clock::now();
}

void WsSession::consume_written(size_t written) {
    if (written > 0) last_progress_ = std::chrono::steady_clock::now();
    while (written > 0) {
        const auto& entry = queue_.at(0);
        size_t frame_size = ws::header_size(entry.message->size()) + entry.message->size();
        size_t rest = frame_size - front_written_;
        if (written < rest) {
            start_front();  // part of it is out: it must not be replaced or dropped any more
            front_written_ += written;
            return;
        }
        written -= rest;
        bool was_close = entry.opcode == ws::Opcode::kClose;
        if (entry.opcode == ws::Opcode::kText) count_message_sent(push_kind_of(*entry.message));
        queue_.pop();
        front_written_ = 0;
        front_started_ = false;
        if (was_close) {
            close_socket();  // the closing handshake is done on our side
            return;
        }
    }
}

// The rest of the front frame goes out as an asynchronous write: Asio tries it at once and
// otherwise waits for the socket to drain, without missing a wakeup that comes in between
// (waiting for writability after our own failed send could). Its completion goes on with
// plain sends.
void WsSession::write_rest_of_front() {
    waiting_for_socket_ = true;
    if (!watchdog_armed_) arm_write_watchdog(last_progress_ + kWriteTimeout);
    const SendQueue::Entry& front = queue_.at(0);
    size_t header_size =
        ws::write_header(front.opcode, front.message->size(), front_header_.data());
    std::array<net::const_buffer, 2> rest{net::buffer(front_header_.data(), header_size),
                                          net::buffer(*front.message)};
    skip_sent(rest, front_written_);
    socket_.async_write_some(
        rest, [self = shared_from_this(), keep = front.message](beast::error_code ec, size_t n) {
            self->waiting_for_socket_ = false;
            if (self->closed_) return;
            if (ec) {
                self->fail_write(ec.message());
                return;
            }
            self->consume_written(n);
            self->flush();
        });
}

// One timer watches whichever frame is being written, instead of a timer set and cancelled
// for every send: it wakes when the write would be overdue as it stood when the timer was
// set, and when the socket has taken bytes since, it sleeps on until the new deadline.
void WsSession::arm_write_watchdog(std::chrono::steady_clock::time_point deadline) {
    watchdog_armed_ = true;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        self->watchdog_armed_ = false;
        if (ec || self->closed_ || !self->front_started_) return;
        auto due = self->last_progress_ + kWriteTimeout;
        if (std::chrono::steady_clock::now() < due) {
            self->arm_write_watchdog(due);
            return;
        }
        self->count_drop(DropReason::kWriteLimit);
        self->fail_write(fmt::format("write not finished after {}s; closing the connection",
                                     kWriteTimeout.count()));
    });
}

void WsSession::count_drop(DropReason reason) {
    if (closed_ || drop_counted_) return;
    drop_counted_ = true;
    count_browser_dropped(reason);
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
    idle_timer_.cancel();
    // Whatever the peer sent and we have not read is dropped first: closing over unread
    // data would reset the connection, and the reset could overtake our last frames. A peer
    // that keeps sending gets its reset after 256 KB: it cannot hold this thread.
    char sink[16384];
    for (int i = 0; i < 16 && ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0;
         ++i) {
    }
    beast::error_code ec;
    socket_.close(ec);
}

}  // namespace tarny
