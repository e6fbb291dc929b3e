#include "support/fake_ntp_server.h"

#include "support/ports.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tarny::test {
namespace {

constexpr std::uint64_t kSecond = std::uint64_t{1} << 32;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// A UDP socket bound to an ephemeral loopback port; its port is stored in `port`.
int bound_udp_socket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in a = loopback_address(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        throw_errno("bind");
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

FakeNtpServer::FakeNtpServer(Responder responder) : responder_(std::move(responder)) {
    std::uint16_t other_port = 0;
    socket_ = bound_udp_socket(port_);
    other_socket_ = bound_udp_socket(other_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(socket_);
        ::close(other_socket_);
        throw_errno("pipe2");
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    thread_ = std::thread([this] { serve(); });
}

FakeNtpServer::~FakeNtpServer() {
    char stop = 1;
    while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(socket_);
    ::close(other_socket_);
    ::close(wake_read_);
    ::close(wake_write_);
}

std::string FakeNtpServer::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void FakeNtpServer::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<std::string> FakeNtpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeNtpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FakeNtpServer::answers_sent() const {
    std::lock_guard lock(mutex_);
    return answers_sent_;
}

bool FakeNtpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeNtpServer::serve() {
    std::array<char, 2048> buffer{};
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;

        sockaddr_in client{};
        socklen_t length = sizeof client;
        ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&client), &length);
        if (n < 0) continue;
        std::string request(buffer.data(), static_cast<std::size_t>(n));

        Responder responder;
        {
            std::lock_guard lock(mutex_);
            responder = responder_;
        }
        std::vector<Answer> answers = responder ? responder(request) : std::vector<Answer>{};
        std::size_t sent = 0;
        for (const Answer& answer : answers) {
            int from = answer.from_other_port ? other_socket_ : socket_;
            if (::sendto(from, answer.bytes.data(), answer.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&client), length) >= 0) {
                ++sent;
            }
        }
        // Recorded after answering, so that a test that saw the request also sees its answers.
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            answers_sent_ += sent;
        }
        changed_.notify_all();
    }
}

struct FakeResolver::State {
    std::string address;
    std::chrono::milliseconds delay;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;  // guarded by mutex, as is names
    std::vector<std::string> names;
};

FakeResolver::FakeResolver(std::string address, std::chrono::milliseconds delay)
    : state_(std::make_shared<State>()) {
    state_->address = std::move(address);
    state_->delay = delay;
    // The lookup holds the state itself: a query that ended first leaves its lookup running.
    previous_ = ntp::replace_resolver([state = state_](const char* host, const char* port,
                                                       const addrinfo* hints, addrinfo** head) {
        {
            std::unique_lock lock(state->mutex);
            state->names.emplace_back(host);
            state->changed.notify_all();
            auto released = [&] { return state->released; };
            if (state->delay > std::chrono::milliseconds::zero()) {
                state->changed.wait_for(lock, state->delay, released);
            } else {
                state->changed.wait(lock, released);
            }
        }
        if (state->address.empty()) return EAI_AGAIN;
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        return ::getaddrinfo(state->address.c_str(), port, &numeric, head);
    });
}

FakeResolver::~FakeResolver() {
    release();
    // The next test starts with no lookup of this one still running.
    wait_until([] { return ntp::pending_lookups() == 0; }, std::chrono::seconds(10));
    ntp::replace_resolver(std::move(previous_));
}

void FakeResolver::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->changed.notify_all();
}

std::vector<std::string> FakeResolver::names() const {
    std::lock_guard lock(state_->mutex);
    return state_->names;
}

bool FakeResolver::wait_for_lookups(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->names.size() >= count; });
}

ntp::Header reply_fields() {
    constexpr std::uint64_t t0 = 3'913'056'000ULL * kSecond;  // 2024-01-01 as NTP time
    ntp::Header h;
    h.leap = 0;
    h.version = 4;
    h.mode = ntp::kModeServer;
    h.stratum = 2;
    h.poll = 6;
    h.precision = -20;
    h.reference_id = 0x7f7f0101;
    h.reference_time = t0;
    h.receive_time = t0 + 64 * kSecond;
    h.transmit_time = t0 + 64 * kSecond + 0x10000;
    return h;
}

std::string reply_to(std::string_view request, ntp::Header fields) {
    auto parsed = ntp::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (parsed) fields.origin_time = parsed->transmit_time;
    auto bytes = ntp::encode(fields);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tarny::test
