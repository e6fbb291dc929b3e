#include "support/ws_client.h"

#include "support/ws_frames.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace tarny::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct WsClient::State {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> all;
    size_t consumed = 0;
    bool closed = false;
};

WsClient::WsClient(unsigned short port, const std::string& path, const std::string& origin)
    : state_(std::make_shared<State>()) {
    auto& ws = state_->ws;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws.read_message_max(64 * 1024 * 1024);
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
    reader_ = std::thread([state = state_] {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            state->ws.read(buffer, ec);
            std::lock_guard lock(state->mutex);
            if (ec) {
                state->closed = true;
                state->arrived.notify_all();
                return;
            }
            state->all.push_back(beast::buffers_to_string(buffer.data()));
            state->arrived.notify_all();
        }
    });
}

WsClient::~WsClient() {
    close();
    if (reader_.joinable()) reader_.join();
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->arrived.wait_for(lock, timeout, [&] {
            return state_->consumed < state_->all.size() || state_->closed;
        })) {
        return std::nullopt;
    }
    if (state_->consumed >= state_->all.size()) return std::nullopt;
    return state_->all[state_->consumed++];
}

bool WsClient::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        if (*message == text) return true;
    }
    return false;
}

std::vector<std::string> WsClient::received() {
    std::lock_guard lock(state_->mutex);
    return state_->all;
}

bool WsClient::closed() {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

void WsClient::send_text(const std::string& text) {
    // Written as a raw frame on the socket, so the reader thread keeps the stream to itself.
    net::write(state_->ws.next_layer(), net::buffer(client_frame(kTextFrame, text)));
}

void WsClient::close() {
    beast::error_code ec;
    state_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

std::string HttpAnswer::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return "";
}

HttpAnswer http_exchange(unsigned short port, const std::string& raw) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    HttpAnswer answer;
    if (ec) {
        answer.error = "connect: " + ec.message();  // status 0: nobody listening
        return answer;
    }
    // The server may answer and close before it has read everything (a refused body).
    net::write(socket, net::buffer(raw), ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (raw.starts_with("HEAD ")) parser.skip(true);
    http::read(socket, buffer, parser, ec);
    if (ec) {
        answer.error = "read: " + ec.message();  // status 0: no answer
        return answer;
    }
    if (!parser.get().keep_alive()) {
        // Wait for the server to close, so whatever it does after answering has been done.
        char rest[4096];
        while (!ec)
            socket.read_some(net::buffer(rest), ec);
    }
    const auto& response = parser.get();
    answer.status = response.result_int();
    for (const auto& field : response) {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer.body = response.body();
    return answer;
}

HttpAnswer http_get(unsigned short port, const std::string& target, bool head) {
    return http_exchange(port, std::string(head ? "HEAD " : "GET ") + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace tarny::test
