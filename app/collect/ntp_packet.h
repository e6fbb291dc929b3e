// The NTP packet after RFC 5905: the 48-byte header in its wire form, the client's request,
// and the checks of a reply. Pure functions over bytes and fields, so they can be tested (and
// fuzzed) without a network.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarny::ntp {

inline constexpr std::size_t kHeaderSize = 48;

inline constexpr std::uint8_t kModeClient = 3;
inline constexpr std::uint8_t kModeServer = 4;
inline constexpr std::uint8_t kLeapNotInSync = 3;
inline constexpr std::uint8_t kMaxStratum = 16;

// The 48-byte NTP header with its fields as they travel: timestamps in the 32.32 format,
// root delay and root dispersion in the 16.16 short format, all unsigned seconds.
struct Header {
    std::uint8_t leap = 0;     // 2 bits
    std::uint8_t version = 4;  // 3 bits
    std::uint8_t mode = 0;     // 3 bits
    std::uint8_t stratum = 0;
    std::int8_t poll = 0;
    std::int8_t precision = 0;
    std::uint32_t root_delay = 0;
    std::uint32_t root_dispersion = 0;
    std::uint32_t reference_id = 0;
    std::uint64_t reference_time = 0;
    std::uint64_t origin_time = 0;
    std::uint64_t receive_time = 0;
    std::uint64_t transmit_time = 0;

    bool operator==(const Header&) const = default;
};

// Big-endian wire form; leap, version and mode are cut to their bit widths.
std::array<std::uint8_t, kHeaderSize> encode(const Header& header);
// The header at the start of `bytes`; empty when fewer than 48 bytes. Bytes after the header
// (extension fields, a MAC) are ignored.
std::optional<Header> decode(std::span<const std::uint8_t> bytes);

// A client request: version 4, client mode, leap indicator 0, every other field zero except
// the transmit timestamp, which carries `nonce` (random bytes, not the local clock).
Header make_request(std::uint64_t nonce);

// 16.16 seconds to whole nanoseconds, the fraction truncated.
std::chrono::nanoseconds short_to_duration(std::uint32_t value);

// A reply that passed the checks of the query, with its two durations converted.
struct Reply {
    Header header;
    std::chrono::nanoseconds root_delay{0};
    std::chrono::nanoseconds root_dispersion{0};
};

// Either a reply or the reason why there is none.
struct QueryResult {
    std::optional<Reply> reply;
    std::string error;  // set when `reply` is empty
    // Datagrams from the host asked that failed the reply checks and were skipped while the
    // query waited, and why the first of them failed.
    std::size_t skipped = 0;
    std::string first_skip_reason;

    explicit operator bool() const { return reply.has_value(); }
    static QueryResult failed(std::string error) {
        QueryResult result;
        result.error = std::move(error);
        return result;
    }
};

// The checks that make a datagram count as an answer to the request carrying `nonce`: at
// least 48 bytes, server mode, a transmit timestamp that is not zero and not earlier than
// the receive timestamp, and an origin timestamp repeating the nonce.
QueryResult check_reply(std::span<const std::uint8_t> datagram, std::uint64_t nonce);

// The validity test of a reply, its checks in this order: stratum, freshness, dispersion,
// time order, leap indicator. Empty when the reply passes, else the reason text. Values
// exactly at a limit (131072 s of age, 16 s of dispersion) pass.
std::optional<std::string_view> validate(const Reply& reply);

}  // namespace tarny::ntp
