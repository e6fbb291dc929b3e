#include "collect/ntp.h"

#include "core/text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace tarny::ntp {
namespace {

constexpr std::string_view kStoppedText = ": query stopped for shutdown";

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::uint64_t random_nonce() {
    std::random_device device;
    std::uint64_t nonce = 0;
    while (nonce == 0)
        nonce = (std::uint64_t{device()} << 32) | device();
    return nonce;
}

bool is_valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    if (!is_ascii_digits(port)) return false;
    int value = 0;
    for (char c : port)
        value = value * 10 + (c - '0');
    return value >= 1 && value <= 65535;
}

// The numeric form of an address for error texts: "127.0.0.1:123" or "[::1]:123".
std::string numeric_address(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    if (address->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

bool same_address(const sockaddr_storage& from, const sockaddr* peer, socklen_t peer_length) {
    if (from.ss_family != peer->sa_family) return false;
    if (from.ss_family == AF_INET && peer_length >= sizeof(sockaddr_in)) {
        sockaddr_in x{};
        sockaddr_in y{};
        std::memcpy(&x, &from, sizeof x);
        std::memcpy(&y, peer, sizeof y);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6 && peer_length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 x{};
        sockaddr_in6 y{};
        std::memcpy(&x, &from, sizeof x);
        std::memcpy(&y, peer, sizeof y);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The outcome of one lookup; shared by the query and the thread that looks the name up, so
// whichever of them ends last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable_any done_changed;
    bool done = false;  // guarded by mutex, as are the fields below until it is set
    int gai = 0;
    int system_error = 0;
    addrinfo* head = nullptr;

    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (head != nullptr) ::freeaddrinfo(head);
    }
};

std::mutex resolver_mutex;
Resolver resolver_in_place = ::getaddrinfo;  // guarded by resolver_mutex

Resolver current_resolver() {
    std::lock_guard lock(resolver_mutex);
    return resolver_in_place;
}

// Lookup threads still running, counted so that a resolver that never answers cannot gather
// one thread per query without end.
std::atomic<std::size_t> lookups_running{0};

bool reserve_lookup() {
    std::size_t running = lookups_running.load();
    do {
        if (running >= kMaxPendingLookups) return false;
    } while (!lookups_running.compare_exchange_weak(running, running + 1));
    return true;
}

// The addresses of `target`, or the reason there are none. An address literal is converted
// at once; a name is looked up on a thread of its own, waited for until it ends, `deadline`
// passes or `stop` is stopped (then the result is empty and `error` says so).
std::shared_ptr<Lookup> look_up(const HostPort& target,
                                std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;

    auto lookup = std::make_shared<Lookup>();
    addrinfo numeric_hints = hints;
    numeric_hints.ai_flags |= AI_NUMERICHOST;
    int gai =
        ::getaddrinfo(target.host.c_str(), target.port.c_str(), &numeric_hints, &lookup->head);
    if (gai != EAI_NONAME) {
        lookup->gai = gai;
        lookup->system_error = errno;
        lookup->done = true;
    } else {
        if (!reserve_lookup()) {
            error = "lookup " + target.host + ": too many lookups still running";
            return nullptr;
        }
        try {
            std::thread([lookup, target, hints, resolve = current_resolver()] {
                addrinfo* head = nullptr;
                int result = resolve(target.host.c_str(), target.port.c_str(), &hints, &head);
                int system_error = errno;
                {
                    std::lock_guard lock(lookup->mutex);
                    lookup->head = head;
                    lookup->gai = result;
                    lookup->system_error = system_error;
                    lookup->done = true;
                    lookup->done_changed.notify_all();
                }
                lookups_running.fetch_sub(1);
            }).detach();
        } catch (const std::system_error& e) {
            lookups_running.fetch_sub(1);
            error = "lookup " + target.host + ": " + e.code().message();
            return nullptr;
        }
        std::unique_lock lock(lookup->mutex);
        if (!lookup->done_changed.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
            error = "lookup " + target.host +
                    (stop.stop_requested() ? std::string(kStoppedText) : ": i/o timeout");
            return nullptr;
        }
    }
    if (lookup->gai != 0) {
        error = "lookup " + target.host + ": " +
                (lookup->gai == EAI_SYSTEM ? errno_text(lookup->system_error)
                                           : std::string(::gai_strerror(lookup->gai)));
        return nullptr;
    }
    return lookup;
}

// An event that a poll can wait for beside the socket: it fires once `stop` is stopped.
class StopEvent {
  public:
    explicit StopEvent(std::stop_token stop)
        : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(stop, Fire{event_.fd()}) {}
    int fd() const { return event_.fd(); }  // -1 when no event could be made

  private:
    struct Fire {
        int fd;
        void operator()() const {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    };
    Descriptor event_;  // outlives on_stop_, whose end waits for a callback running elsewhere
    std::stop_callback<Fire> on_stop_;
};

enum class Wait { kReady, kTimeout, kStopped, kError };

// Waits until `fd` is ready for `events`, `deadline` passes or `stop_fd` fires.
Wait wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline, int stop_fd,
              int& error) {
    for (;;) {
        auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) return Wait::kTimeout;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (r > 0 && p[1].revents != 0) return Wait::kStopped;
        if (r > 0) return Wait::kReady;
        if (r < 0 && errno != EINTR) {
            error = errno;
            return Wait::kError;
        }
    }
}

}  // namespace

HostPort split_host_port(std::string_view setting) {
    HostPort out;
    std::string_view host = setting;
    std::string_view port = kDefaultPort;
    if (!setting.empty() && setting.front() == '[') {
        std::size_t close = setting.find(']');
        if (close == std::string_view::npos) {
            out.error = "address '" + std::string(setting) + "': missing ']'";
            return out;
        }
        host = setting.substr(1, close - 1);
        std::string_view rest = setting.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                out.error = "address '" + std::string(setting) + "': unexpected text after ']'";
                return out;
            }
            port = rest.substr(1);
        }
    } else if (std::count(setting.begin(), setting.end(), ':') == 1) {
        std::size_t colon = setting.find(':');
        host = setting.substr(0, colon);
        port = setting.substr(colon + 1);
    }  // no colon: a host name; more than one: a bare IPv6 literal
    if (host.empty()) {
        out.error = "address '" + std::string(setting) + "': missing host";
        return out;
    }
    if (!is_valid_port(port)) {
        out.error = "address '" + std::string(setting) + "': invalid port";
        return out;
    }
    out.host = host;
    out.port = port;
    return out;
}

Resolver replace_resolver(Resolver resolver) {
    if (!resolver) resolver = ::getaddrinfo;
    std::lock_guard lock(resolver_mutex);
    std::swap(resolver, resolver_in_place);
    return resolver;
}

std::size_t pending_lookups() {
    return lookups_running.load();
}

QueryResult query(std::string_view host_setting, std::chrono::milliseconds timeout,
                  std::stop_token stop) {
    // One limit for the whole query, the name lookup included.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HostPort target = split_host_port(host_setting);
    if (!target.error.empty()) return QueryResult::failed(target.error);
    if (stop.stop_requested())
        return QueryResult::failed("lookup " + target.host + std::string(kStoppedText));

    std::string lookup_error;
    std::shared_ptr<Lookup> addresses = look_up(target, deadline, stop, lookup_error);
    if (!addresses) return QueryResult::failed(lookup_error);
    const addrinfo* peer = addresses->head;
    const std::string peer_text = numeric_address(peer->ai_addr, peer->ai_addrlen);

    Descriptor sock(::socket(peer->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0)
        return QueryResult::failed("dial udp " + peer_text + ": " + errno_text(errno));
    StopEvent stopped(stop);
    if (stopped.fd() < 0)
        return QueryResult::failed("dial udp " + peer_text + ": " + errno_text(errno));
    // A connected UDP socket takes datagrams from this peer only, and reports the peer's
    // "port unreachable" as an error instead of letting the query run into its limit.
    if (::connect(sock.fd(), peer->ai_addr, peer->ai_addrlen) != 0)
        return QueryResult::failed("dial udp " + peer_text + ": " + errno_text(errno));

    const std::uint64_t nonce = random_nonce();
    const auto request = encode(make_request(nonce));

    for (;;) {
        int error = 0;
        Wait w = wait_for(sock.fd(), POLLOUT, deadline, stopped.fd(), error);
        if (w == Wait::kTimeout)
            return QueryResult::failed("write udp " + peer_text + ": i/o timeout");
        if (w == Wait::kStopped)
            return QueryResult::failed("write udp " + peer_text + std::string(kStoppedText));
        if (w == Wait::kError)
            return QueryResult::failed("write udp " + peer_text + ": " + errno_text(error));
        ssize_t sent = ::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(request.size())) break;
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return QueryResult::failed("write udp " + peer_text + ": " +
                                   (sent < 0 ? errno_text(errno) : std::string("short write")));
    }

    // Room for extension fields and a MAC after the header; they are not looked at.
    std::array<std::uint8_t, 1024> buffer{};
    std::size_t skipped = 0;
    std::string first_skip_reason;
    auto failed = [&](std::string error) {
        QueryResult result = QueryResult::failed(std::move(error));
        result.skipped = skipped;
        result.first_skip_reason = first_skip_reason;
        return result;
    };
    for (;;) {
        int error = 0;
        Wait w = wait_for(sock.fd(), POLLIN, deadline, stopped.fd(), error);
        if (w == Wait::kTimeout) return failed("read udp " + peer_text + ": i/o timeout");
        if (w == Wait::kStopped) return failed("read udp " + peer_text + std::string(kStoppedText));
        if (w == Wait::kError) return failed("read udp " + peer_text + ": " + errno_text(error));
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(sock.fd(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return failed("read udp " + peer_text + ": " + errno_text(errno));
        }
        if (!same_address(from, peer->ai_addr, peer->ai_addrlen))
            continue;  // not from the host asked
        QueryResult result =
            check_reply(std::span(buffer.data(), static_cast<std::size_t>(n)), nonce);
        if (!result) {
            // Anyone who can reach our port with the host's address can send such a datagram;
            // letting it decide would let them fail the query. The genuine reply may follow.
            if (skipped++ == 0) first_skip_reason = std::move(result.error);
            continue;
        }
        result.skipped = skipped;
        result.first_skip_reason = std::move(first_skip_reason);
        return result;
    }
}

}  // namespace tarny::ntp
