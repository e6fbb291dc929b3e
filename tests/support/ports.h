// Loopback ports for the servers that tests and the benchmark start.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tarny::test {

// The address of `port` on 127.0.0.1.
sockaddr_in loopback_address(std::uint16_t port);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// A loopback UDP port on which nothing listens (it was free a moment ago).
std::uint16_t unused_udp_port();

// Whether something accepts TCP connections on the loopback port.
bool accepts_connections(std::uint16_t port);

}  // namespace tarny::test
