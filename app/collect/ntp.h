// A small NTP client after RFC 5905: one client-mode query of one host over UDP. The packet,
// its wire form and the checks of a reply are in ntp_packet.h.
#pragma once

#include "collect/ntp_packet.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarny::ntp {

inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kDefaultPort = "123";

// A host setting split into host and port: "host", "host:port", "[v6]", "[v6]:port" or a
// bare IPv6 literal such as "::1"; the port is 123 when none is given.
struct HostPort {
    std::string host;
    std::string port;
    std::string error;  // set when the setting cannot be split
};
HostPort split_host_port(std::string_view setting);

// Sends one request to `host_setting` and waits for its reply. Name resolution comes first;
// then one limit of `timeout` covers sending and receiving. Datagrams from any other address
// are ignored; the first one from the host asked decides. No retry.
//
// Once `stop` is stopped the query fails at once, whichever wait it is in: a host name is
// looked up on a thread of its own, which a stopped query leaves behind to end by itself (the
// system's resolver has limits of its own, seconds per name server and attempt, that nothing
// can cut short).
QueryResult query(std::string_view host_setting, std::chrono::milliseconds timeout = kQueryTimeout,
                  std::stop_token stop = {});

}  // namespace tarny::ntp
