// The NTP reply: decoding, the checks that make a datagram an answer, the validity test and
// the margin, each against its rule written out here in plain arithmetic; the host setting
// splitter on the same bytes.
#include "collect/ntp.h"
#include "collect/accuracy.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tarny;
using namespace tarny::ntp;

namespace {

// 16.16 seconds in nanoseconds, exactly, then truncated.
std::int64_t nanoseconds_of(std::uint32_t short_format) {
    return static_cast<std::int64_t>((static_cast<unsigned __int128>(short_format) * 1000000000) >>
                                     16);
}

std::string_view expected_reason(const Header& h) {
    if (h.stratum == 0) return "kiss of death received";
    if (h.stratum >= 16) return "invalid stratum in response";
    // Ages in seconds as exact fractions: compare in the 32.32 units.
    if (h.transmit_time > h.reference_time &&
        h.transmit_time - h.reference_time > (std::uint64_t{131072} << 32)) {
        return "server clock not fresh";
    }
    std::int64_t dispersion = nanoseconds_of(h.root_delay) / 2 + nanoseconds_of(h.root_dispersion);
    if (dispersion > 16'000'000'000) return "invalid dispersion in response";
    if (h.transmit_time < h.reference_time) return "invalid time reported";
    if (h.leap == 3) return "invalid leap second in response";
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    std::optional<Header> header = decode(bytes);
    FUZZ_CHECK(header.has_value() == (size >= kHeaderSize));
    if (!header) {
        FUZZ_CHECK(!check_reply(bytes, 1));
        split_host_port(std::string_view(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    // The wire form round-trips bit for bit.
    auto wire = encode(*header);
    FUZZ_CHECK(std::equal(wire.begin(), wire.end(), data));

    // Half the inputs answer their own nonce, so the checks after the nonce are reached.
    std::uint64_t nonce = (data[size - 1] & 1) ? header->origin_time : 0x0123456789abcdefULL;
    QueryResult result = check_reply(bytes, nonce);
    bool answers = header->mode == 4 && header->transmit_time != 0 &&
                   header->origin_time == nonce && header->receive_time <= header->transmit_time;
    FUZZ_CHECK(result.reply.has_value() == answers);
    if (!result) {
        FUZZ_CHECK(!result.error.empty());
        return 0;
    }
    const Reply& reply = *result.reply;
    FUZZ_CHECK(reply.header == *header);
    FUZZ_CHECK(reply.root_delay.count() == nanoseconds_of(header->root_delay));
    FUZZ_CHECK(reply.root_dispersion.count() == nanoseconds_of(header->root_dispersion));

    std::optional<std::string_view> reason = validate(reply);
    std::string_view expected = expected_reason(*header);
    FUZZ_CHECK(reason.value_or(std::string_view{}) == expected);

    std::int64_t margin = margin_milliseconds(reply.root_delay, reply.root_dispersion);
    FUZZ_CHECK(margin ==
               (nanoseconds_of(header->root_delay) / 2 + nanoseconds_of(header->root_dispersion)) /
                   1'000'000);
    FUZZ_CHECK(margin >= 0);
    return 0;
}
