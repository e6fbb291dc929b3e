#include "support/fake_http_server.h"

#include "core/text.h"
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarny::test {
namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

void reset_and_close(int fd) {
    linger hard{1, 0};  // closing with a zero linger time sends a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_case(n, name)) return v;
    }
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("fake server: no socket");
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback_address(0);
    socklen_t length = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(listen_fd_);
        close(stop_fd_);
        throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    acceptor_.join();  // no connection is added after this
    for (std::thread& t : connections_)
        t.join();
    close(listen_fd_);
    close(stop_fd_);
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeHttpServer::set_raw_reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    raw_reply_ = std::move(bytes);
}

std::string FakeHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::vector<std::string> FakeHttpServer::targets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const FakeRequest& r : requests_)
        out.push_back(r.target);
    return out;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::pause(std::chrono::milliseconds duration) const {
    pollfd p{stop_fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

void FakeHttpServer::accept_loop() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int on = 1;  // answers go out at once, not held back for coalescing
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

bool FakeHttpServer::send_all(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

std::optional<FakeRequest> FakeHttpServer::read_request(int fd, std::string& buffer) const {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents != 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return std::nullopt;  // the client closed
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > (1u << 20)) return std::nullopt;
    }

    FakeRequest request;
    std::string_view head(buffer.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t first = request_line.find(' ');
    std::size_t second = request_line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1))));
        }
    }
    buffer.erase(0, end + 4);  // requests of the collectors carry no body
    return request;
}

void FakeHttpServer::serve(int fd) {
    std::optional<std::string> raw;
    {
        std::lock_guard lock(mutex_);
        raw = raw_reply_;
    }
    if (raw) {
        send_all(fd, *raw);
        shutdown(fd, SHUT_WR);
        pause(std::chrono::milliseconds(100));  // let the client read before the close
        close(fd);
        return;
    }

    std::string buffer;
    for (;;) {
        std::optional<FakeRequest> request = read_request(fd, buffer);
        if (!request) break;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            handler = handler_;
        }
        request_arrived_.notify_all();

        FakeResponse response = handler ? handler(*request) : FakeResponse(404);
        if (response.delay.count() > 0 && pause(response.delay)) break;

        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           std::string(reason_phrase(response.status)) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.content_length) {
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        } else {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        if (!send_all(fd, head)) break;

        std::string_view body = response.body;
        if (response.reset_after_body_bytes) {
            send_all(fd, body.substr(0, *response.reset_after_body_bytes));
            // Wait until the bytes have left, so the client sees them before the reset.
            pause(std::chrono::milliseconds(50));
            reset_and_close(fd);
            return;
        }
        bool sent = true;
        if (response.drip_bytes > 0) {
            while (sent && !body.empty()) {
                if (pause(response.drip_interval)) {
                    sent = false;
                    break;
                }
                std::string_view piece = body.substr(0, response.drip_bytes);
                sent = send_all(fd, piece);
                body.remove_prefix(piece.size());
            }
        } else {
            sent = send_all(fd, body);
        }
        if (!sent || !response.content_length) break;
    }
    close(fd);
}

}  // namespace tarny::test
