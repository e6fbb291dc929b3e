/*
 * Drives one TCP connection to a loopback port with plain socket calls. The constructor does not
 * throw but records an errno, so ok() is to be asked before the connection is used. The reads that
 * wait fix a deadline at the start and poll for the time left, so interruptions do not stretch
 * their limit. upgrade joins a send and a header read, which leaves the stream at the first byte
 * after the answer's header.
 */
#include "support/raw_socket.h"

#include "support/ports.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarny::test {
namespace {

// A blocking connect that has to wait (a SYN that met a closed connection's TIME_WAIT is sent
// again after a second) can be interrupted by a signal, such as libFuzzer's timer, and then
// goes on by itself: waits until it is done and returns its errno.
int finish_interrupted_connect(int fd) {
    pollfd done{fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&done, 1, 10'000)) < 0 && errno == EINTR) {
    }
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable only says that the attempt is over; SO_ERROR says how, with 0 for success.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll.
int left_until(Clock::time_point deadline) {
    // Rounded up: 0.4 ms left becomes 1. Rounded down it would be 0, and the callers' loops would
    // spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RawSocket::RawSocket(std::uint16_t port, ConnectOptions options) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    // Set before connecting, because the window scaling agreed in the handshake depends on the
    // buffer size.
    if (options.receive_buffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                   sizeof options.receive_buffer);
    }
    sockaddr_in address = loopback_address(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    error_ = errno;
    // This is the normal start of a non-blocking connect, so ok() is true here although the
    // connection may still fail later.
    if (error_ == EINPROGRESS && !options.blocking) error_ = 0;
    if (error_ == EINTR) error_ = finish_interrupted_connect(fd_);
}

RawSocket::~RawSocket() {
    if (fd_ >= 0) close(fd_);
}

// The source is left with -1, which keeps its destructor from closing the descriptor a second
// time.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

bool RawSocket::send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process. send may take only part of the bytes, hence the loop.
        ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawSocket::shutdown_sending() {
    shutdown(fd_, SHUT_WR);
}

std::string RawSocket::read_until_closed(std::chrono::milliseconds limit, bool& closed) {
    std::string all;
    const auto deadline = Clock::now() + limit;
    closed = false;
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left_until(deadline)) <= 0) continue;  // a signal or the deadline
        char buffer[16384];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // An error such as a reset counts as closed, just like the orderly end that 0 stands for.
        if (n <= 0) {
            closed = true;
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

bool RawSocket::read_available(std::string& received) {
    char buffer[16384];
    ssize_t n;
    // MSG_DONTWAIT keeps this from waiting even on a blocking socket.
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
    return n == 0 || (errno != EAGAIN && errno != EINTR);
}

std::string RawSocket::read_header_block(std::chrono::milliseconds limit) {
    std::string all;
    const auto deadline = Clock::now() + limit;
    while (!all.ends_with("\r\n\r\n") && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left_until(deadline)) <= 0) continue;
        char c;
        // One byte at a time, so that frames sent right behind the header stay in the kernel for
        // the next read.
        ssize_t n = recv(fd_, &c, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != 1) break;
        all += c;
    }
    return all;
}

std::string RawSocket::upgrade(std::chrono::milliseconds limit) {
    if (!send_bytes(kWebSocketUpgrade)) return "";
    return read_header_block(limit);
}

}  // namespace tarny::test
