// A small NTP client after RFC 5905: one client-mode query of one host over UDP. The packet,
// its wire form and the checks of a reply are in ntp_packet.h.
#pragma once

#include "collect/ntp_packet.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

struct addrinfo;  // <netdb.h>

namespace tarny::ntp {

inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kDefaultPort = "123";
// Name lookups that may run at once, those left behind by queries that ended first included.
// A resolver that never answers thus holds a few threads, not one more every query.
inline constexpr std::size_t kMaxPendingLookups = 4;

// A host setting split into host and port: "host", "host:port", "[v6]", "[v6]:port" or a
// bare IPv6 literal such as "::1"; the port is 123 when none is given.
struct HostPort {
    std::string host;
    std::string port;
    std::string error;  // set when the setting cannot be split
};
HostPort split_host_port(std::string_view setting);

// Sends one request to `host_setting` and waits for its reply. One limit of `timeout` covers
// the whole query: the name lookup, sending and receiving. Datagrams from any other address
// are ignored; those from the host asked that fail the reply checks (a stale or forged
// datagram) are skipped, counted in the result, and the query waits on for the genuine reply
// until its limit. No retry.
//
// A host name is looked up on a thread of its own, which a query that ends first (at its
// limit or stopped) leaves behind to end by itself: the system's resolver has limits of its
// own, seconds per name server and attempt, that nothing can cut short. With
// kMaxPendingLookups lookups still running, a query that needs another fails at once.
//
// Once `stop` is stopped the query fails at once, whichever wait it is in.
QueryResult query(std::string_view host_setting, std::chrono::milliseconds timeout = kQueryTimeout,
                  std::stop_token stop = {});

// A name lookup in the form of getaddrinfo: its result code and, on success, the list in
// `head`, which the caller frees with freeaddrinfo.
using Resolver =
    std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** head)>;

// Puts `resolver` in place for the lookups of queries that start from now on and returns the
// one it replaces; an empty one puts getaddrinfo back. Tests put a resolver that never
// answers in its place.
Resolver replace_resolver(Resolver resolver);

// Name lookups still running.
std::size_t pending_lookups();

}  // namespace tarny::ntp
