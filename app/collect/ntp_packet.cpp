/*
 * Converts NTP headers to and from their 48 wire bytes and judges replies in two stages.
 * check_reply decodes a datagram, decides whether it answers the request that carried the nonce,
 * and converts its two short-format durations. validate then takes that Reply and decides whether
 * the server's time is usable. The functions share no state, so a caller has to keep the nonce
 * between make_request and check_reply.
 */
#include "collect/ntp_packet.h"

namespace tarny::ntp {
namespace {

// A reply whose transmit time lies further than this after its reference time is stale:
// 2^17 seconds (about 36.4 hours), the longest poll interval, in the 32.32 format.
constexpr std::uint64_t kMaxAgeTimestamp = std::uint64_t{1} << 17 << 32;
// Root delay / 2 + root dispersion above this makes the reply unusable.
constexpr std::chrono::nanoseconds kMaxDispersion = std::chrono::seconds(16);

// Fills from the last byte backwards, taking the low byte each time, so the result is big-endian
// on a host of either byte order.
void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out + 4, static_cast<std::uint32_t>(v));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    // Each byte is widened to unsigned 32 bits first; a bare uint8_t would be promoted to signed
    // int, and a top byte of 0x80 or more would be shifted into the sign bit.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

std::uint64_t get_u64(const std::uint8_t* in) {
    // The high half must be 64 bits wide before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    return (std::uint64_t{get_u32(in)} << 32) | get_u32(in + 4);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode(const Header& h) {
    std::array<std::uint8_t, kHeaderSize> out{};
    // The masks keep an oversized field from spilling into its neighbour. Leap 3, version 4 and
    // mode 4 give 0xc0 | 0x20 | 0x04 = 0xe4.
    out[0] = static_cast<std::uint8_t>(((h.leap & 0x3) << 6) | ((h.version & 0x7) << 3) |
                                       (h.mode & 0x7));
    out[1] = h.stratum;
    out[2] = static_cast<std::uint8_t>(h.poll);
    out[3] = static_cast<std::uint8_t>(h.precision);
    put_u32(&out[4], h.root_delay);
    put_u32(&out[8], h.root_dispersion);
    put_u32(&out[12], h.reference_id);
    put_u64(&out[16], h.reference_time);
    put_u64(&out[24], h.origin_time);
    put_u64(&out[32], h.receive_time);
    put_u64(&out[40], h.transmit_time);
    return out;
}

std::optional<Header> decode(std::span<const std::uint8_t> bytes) {
    // This one length check covers all the fixed offsets below, the last read ending at byte 47.
    if (bytes.size() < kHeaderSize) return std::nullopt;
    const std::uint8_t* in = bytes.data();
    Header h;
    h.leap = static_cast<std::uint8_t>(in[0] >> 6);
    h.version = static_cast<std::uint8_t>((in[0] >> 3) & 0x7);
    h.mode = static_cast<std::uint8_t>(in[0] & 0x7);
    h.stratum = in[1];
    h.poll = static_cast<std::int8_t>(in[2]);
    h.precision = static_cast<std::int8_t>(in[3]);
    h.root_delay = get_u32(&in[4]);
    h.root_dispersion = get_u32(&in[8]);
    h.reference_id = get_u32(&in[12]);
    h.reference_time = get_u64(&in[16]);
    h.origin_time = get_u64(&in[24]);
    h.receive_time = get_u64(&in[32]);
    h.transmit_time = get_u64(&in[40]);
    return h;
}

Header make_request(std::uint64_t nonce) {
    Header h;
    h.leap = 0;
    h.version = 4;
    h.mode = kModeClient;
    h.transmit_time = nonce;
    return h;
}

std::chrono::nanoseconds short_to_duration(std::uint32_t value) {
    // At most 65535 * 10^9 + (65535 * 10^9 >> 16): far inside 64 bits.
    std::uint64_t seconds = value >> 16;
    std::uint64_t fraction = value & 0xffff;
    // Multiplying before shifting keeps the precision of the fraction: 0x00018000 is 1 s plus
    // 32768 * 10^9 >> 16 = 500,000,000 ns, so 1.5 s.
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(seconds * 1'000'000'000 + ((fraction * 1'000'000'000) >> 16)));
}

QueryResult check_reply(std::span<const std::uint8_t> datagram, std::uint64_t nonce) {
    std::optional<Header> header = decode(datagram);
    if (!header) return QueryResult::failed("server response too short");
    if (header->mode != kModeServer) return QueryResult::failed("invalid mode in response");
    if (header->transmit_time == 0) return QueryResult::failed("invalid transmit time in response");
    // The server copies the request's transmit timestamp into the origin field, so a reply to an
    // earlier query carries another nonce and stops here.
    if (header->origin_time != nonce) return QueryResult::failed("server response mismatch");
    if (header->receive_time > header->transmit_time)
        return QueryResult::failed("server clock ticked backwards");
    QueryResult result;
    result.reply = Reply{*header, short_to_duration(header->root_delay),
                         short_to_duration(header->root_dispersion)};
    return result;
}

std::optional<std::string_view> validate(const Reply& reply) {
    const Header& h = reply.header;
    if (h.stratum == 0) return "kiss of death received";
    if (h.stratum >= kMaxStratum) return "invalid stratum in response";
    // The first comparison guards the unsigned subtraction: with a reference time later than the
    // transmit time it would wrap to a huge age and be reported as stale, not as a time order
    // error.
    if (h.transmit_time > h.reference_time &&
        h.transmit_time - h.reference_time > kMaxAgeTimestamp) {
        return "server clock not fresh";
    }
    if (reply.root_delay / 2 + reply.root_dispersion > kMaxDispersion)
        return "invalid dispersion in response";
    if (h.transmit_time < h.reference_time) return "invalid time reported";
    if (h.leap == kLeapNotInSync) return "invalid leap second in response";
    return std::nullopt;
}

}  // namespace tarny::ntp
