/*
 * Accepts TCP connections, admits them against a fixed cap and hands each to an HttpSession on a
 * strand of its own. Control runs from listen() through start() to a chain of accepts, each
 * handler arming the next, until shutdown() closes the acceptor and stop() ends the threads. The
 * acceptor, its retry timer and the refusal flag are used on one strand while serving, whereas the
 * set of open sessions is shared between threads under its mutex.
 */
#include "net/http_server.h"

#include "core/log.h"
#include "net/http_session.h"
#include "status/counters.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarny {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

void HttpConnections::add(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex);
    // A session accepted as the shutdown begins stays out of the set, so the wait for an empty set
    // cannot be prolonged by newcomers.
    if (!shutting_down) open.insert(session);
}

void HttpConnections::remove(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex);
    if (open.erase(session) > 0) changed.notify_all();
}

// With 4096 wanted, a limit of 1024 leaves 1024 - 128 = 896 connections; a limit of 100 leaves no
// room, and the minimum of 16 applies. Comparing before subtracting keeps the unsigned difference
// from wrapping round.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit) {
    std::uint64_t room = open_file_limit > HttpServer::kReservedDescriptors
                             ? open_file_limit - HttpServer::kReservedDescriptors
                             : 0;
    return std::max<std::size_t>(HttpServer::kMinConnections,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room)));
}

namespace {

std::uint64_t open_file_limit() {
    rlimit limit{};
    // A limit that cannot be read counts as none, so the wanted number alone decides the cap.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return limit.rlim_cur;
}

}  // namespace

HttpServer::HttpServer(const Router& router, HttpLimits limits)
    : router_(router),
      limits_(limits),
      slots_(std::make_shared<ConnectionSlots>(
          tarny::connection_cap(limits.max_connections, open_file_limit()))),
      connections_(std::make_shared<HttpConnections>()),
      // The accept loop, its retry timer and the close at shutdown share one strand: with
      // several I/O threads, an accept completing on one must not see the close on another.
      acceptor_(net::make_strand(ioc_)),
      accept_retry_(acceptor_.get_executor()) {}

HttpServer::~HttpServer() {
    stop();
}

std::optional<std::string> HttpServer::listen(const std::string& port) {
    // Closes the acceptor too, which is how start() knows not to accept after a failed listen.
    auto failure = [&](std::string_view operation, const beast::error_code& ec) {
        std::string reason = ec.message();
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
        acceptor_.close();
        return fmt::format("listen tcp :{}: {}: {}", port, operation, reason);
    };
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    // Only the port number is taken from the result, which lets a service name work as well as
    // digits; the address to bind is chosen below.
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
        // The IPv6 socket may be open with only the option refused, and an open acceptor cannot be
        // opened again.
        acceptor_.close();
        endpoint = tcp::endpoint(tcp::v4(), port_number);
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) return failure("socket", ec);
    }
    // Has to come before bind, which is where the option takes effect.
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failure("bind", ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    port_ = acceptor_.local_endpoint(ec).port();
    return std::nullopt;
}

unsigned short HttpServer::port() const {
    return port_;
}

void HttpServer::start(int threads) {
    // The first accept is queued before the threads start, because run() returns as soon as the
    // I/O context has no work.
    if (acceptor_.is_open()) accept_next();
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { ioc_.run(); });
}

void HttpServer::accept_next() {
    // The strand passed here becomes the new socket's executor; the handler itself runs on the
    // acceptor's strand.
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            // The second test catches an accept that had already completed when the shutdown
            // closed the acceptor.
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
            if (ec) {
                // Out of descriptors or a passing fault: try again shortly instead of spinning.
                accept_retry_.expires_after(std::chrono::milliseconds(100));
                accept_retry_.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec) accept_next();
                });
                return;
            }
            // The slot is taken before the session exists, since ConnectionSlot only adopts a slot
            // and gives it back later.
            if (!slots_->try_take()) {
                refuse_connection(std::move(socket));
                return accept_next();
            }
            refusing_ = false;
            auto session = std::make_shared<HttpSession>(std::move(socket), router_, limits_,
                                                         ConnectionSlot(slots_), connections_);
            connections_->add(session);
            session->start();
            accept_next();
        });
}

// The table is full: the connection is closed at once (the peer reads its end), and the
// first refusal of a burst is logged; the next connection admitted ends the burst.
void HttpServer::refuse_connection(tcp::socket socket) {
    count_connection_refused();
    beast::error_code ec;
    socket.close(ec);
    // Three refusals in a row log one line; after an admission clears the flag, the next refusal
    // logs again.
    if (refusing_) return;
    refusing_ = true;
    logf(
        "❌ {} connection limit reached: {} connections open, new ones are closed until "
        "some end\n",
        kRouterName, slots_->capacity());
}

std::optional<std::string> HttpServer::shutdown(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Posted because the acceptor belongs to its strand and this runs on the caller's thread.
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
    });
    std::unique_lock lock(connections_->mutex);
    // Flag and loop share one lock with add(), so a session is either in the set and told to shut
    // down, or never enters it. The lock is not recursive: begin_shutdown() must not call remove()
    // directly on this thread.
    connections_->shutting_down = true;
    for (const auto& session : connections_->open)
        session->begin_shutdown();
    // Waiting releases the mutex, which lets remove() empty the set; if it is already empty, this
    // returns at once.
    if (!connections_->changed.wait_until(lock, deadline,
                                          [&] { return connections_->open.empty(); })) {
        return "context deadline exceeded";
    }
    return std::nullopt;
}

void HttpServer::stop() {
    // The threads are joined before the sessions are released, so no handler is running by then. A
    // second call, as from the destructor, finds nothing left to join. An I/O thread must not call
    // this, as it would join itself.
    ioc_.stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    std::lock_guard lock(connections_->mutex);
    connections_->open.clear();
}

}  // namespace tarny
