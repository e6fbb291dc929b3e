/*
 * Tests the packet functions without a network: the wire layout, the short-format conversion, the
 * checks that accept a datagram as a reply, and the validity test after them. The two check tables
 * start each case from good_reply, apply one small change and compare the exact error text. A case
 * therefore fails for the field it changes, which holds only while good_reply itself passes both
 * stages.
 */
#include "collect/ntp_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tarny::ntp {
namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kSecond = std::uint64_t{1} << 32;  // one second in the 32.32 format
constexpr std::uint64_t kT0 = 3'913'056'000ULL * kSecond;  // 2024-01-01, as NTP time
constexpr std::uint64_t kNonce = 0x8badf00ddeadbeefULL;

// Copies the fixed-size array into a vector so that tests can shorten or lengthen the datagram.
std::vector<std::uint8_t> bytes_of(const Header& h) {
    auto a = encode(h);
    return {a.begin(), a.end()};
}

// A reply that passes every check, answering the request that carried kNonce.
Header good_reply() {
    Header h;
    h.leap = 0;
    h.version = 4;
    h.mode = kModeServer;
    h.stratum = 2;
    h.poll = 6;
    h.precision = -20;
    h.root_delay = 0x00000200;       // 7.8125 ms
    h.root_dispersion = 0x00000100;  // 3.90625 ms
    h.reference_id = 0x7f7f0101;
    h.reference_time = kT0;
    h.origin_time = kNonce;
    // The transmit time is 60 s after the reference time, well inside the 131072 s limit, and
    // 0x1000 units (just under a microsecond) after the receive time, so both order checks pass
    // with little to spare.
    h.receive_time = kT0 + 60 * kSecond;
    h.transmit_time = kT0 + 60 * kSecond + 0x1000;
    return h;
}

// The bytes of the wide fields differ within each field and mostly between them, so a swapped
// field or a reversed byte order shows up in the comparison.
TEST(NtpWire, EncodesEveryFieldBigEndianAtItsOffset) {
    Header h;
    h.leap = 3;
    h.version = 4;
    h.mode = 4;
    h.stratum = 2;
    h.poll = 6;
    h.precision = -20;
    h.root_delay = 0x00010203;
    h.root_dispersion = 0x04050607;
    h.reference_id = 0x7f000001;
    h.reference_time = 0x1112131415161718;
    h.origin_time = 0x2122232425262728;
    h.receive_time = 0x3132333435363738;
    h.transmit_time = 0x4142434445464748;
    // The first four bytes are the packed leap, version and mode, then stratum, poll and
    // precision; the precision of -20 travels in two's complement as 0xec.
    const std::vector<std::uint8_t> expected = {
        0xe4, 0x02, 0x06, 0xec, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
        0x7f, 0x00, 0x00, 0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34,
        0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    EXPECT_EQ(bytes_of(h), expected);
    // Decoding the literal bytes, not the output of encode, keeps a mistake shared by both
    // directions from cancelling out.
    EXPECT_EQ(decode(expected), h);
}

TEST(NtpWire, DecodeNeedsTheWholeHeaderAndIgnoresWhatFollows) {
    std::vector<std::uint8_t> bytes = bytes_of(good_reply());
    std::vector<std::uint8_t> longer = bytes;
    // The filler is 0xff rather than zero, so a decoder that read past byte 47 into a field would
    // give a different header.
    longer.resize(48 + 20, 0xff);  // an extension field or MAC after the header
    EXPECT_EQ(decode(longer), good_reply());
    // One byte short, 47 in all, is the closest length that must be refused.
    bytes.pop_back();
    EXPECT_EQ(decode(bytes), std::nullopt);
    EXPECT_EQ(decode({}), std::nullopt);
}

TEST(NtpWire, RequestIsVersion4ClientModeWithOnlyTheNonceSet) {
    std::vector<std::uint8_t> expected(48, 0);
    expected[0] = 0x23;  // leap 0, version 4, mode 3
    // The transmit timestamp takes bytes 40 to 47, and the rising values 1 to 8 prove that its
    // highest byte goes first.
    for (int i = 0; i < 8; ++i)
        expected[40 + i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(bytes_of(make_request(0x0102030405060708)), expected);
}

TEST(NtpShortFormat, ConvertsToNanosecondsTruncatingTheFraction) {
    // The smallest raw values show truncation, since 15258.789 would round up to 15259. The
    // largest shows that seconds and fraction add up without overflow.
    const std::pair<std::uint32_t, std::int64_t> cases[] = {
        {0x00000000, 0},
        {0x00000001, 15'258},  // 15258.789...
        {0x00000002, 30'517},  // 30517.578...
        {0x00000041, 991'821},
        {0x00008000, 500'000'000},
        {0x00010000, 1'000'000'000},
        {0x00018000, 1'500'000'000},
        {0x000f0000, 15'000'000'000},
        {0x000f0001, 15'000'015'258},
        {0xffff0000, 65'535'000'000'000},
        {0xffffffff, 65'535'999'984'741},
    };
    for (auto [raw, ns] : cases) {
        EXPECT_EQ(short_to_duration(raw), nanoseconds(ns)) << std::hex << raw;
    }
}

// One datagram for check_reply: `change` edits the good header before it is encoded, and `size`
// then sets the length of the encoded bytes.
struct ReplyCheckCase {
    const char* name;
    std::function<void(Header&)> change;
    std::size_t size = 48;
    const char* error = "";  // "" when the datagram counts as the reply
};

TEST(NtpReplyChecks, DatagramsThatDoNotCountAsAReply) {
    const ReplyCheckCase cases[] = {
        {"good", [](Header&) {}},
        {"good with trailing bytes", [](Header&) {}, 68},
        {"47 bytes", [](Header&) {}, 47, "server response too short"},
        {"empty", [](Header&) {}, 0, "server response too short"},
        {"client mode", [](Header& h) { h.mode = 3; }, 48, "invalid mode in response"},
        {"broadcast mode", [](Header& h) { h.mode = 5; }, 48, "invalid mode in response"},
        {"symmetric mode", [](Header& h) { h.mode = 1; }, 48, "invalid mode in response"},
        {"transmit zero",
         [](Header& h) {
             // With both times zero the receive time is not later than the transmit time, so the
             // check for a zero transmit time is the only one that can reject this datagram.
             h.transmit_time = 0;
             h.receive_time = 0;
         },
         48, "invalid transmit time in response"},
        {"wrong origin", [](Header& h) { h.origin_time = kNonce ^ 1; }, 48,
         "server response mismatch"},
        {"origin zero", [](Header& h) { h.origin_time = 0; }, 48, "server response mismatch"},
        {"transmit before receive", [](Header& h) { h.receive_time = h.transmit_time + 1; }, 48,
         "server clock ticked backwards"},
        {"transmit equal to receive", [](Header& h) { h.receive_time = h.transmit_time; }},
        // these are the validity test's business, not the query's
        {"stratum 0", [](Header& h) { h.stratum = 0; }},
        {"leap 3", [](Header& h) { h.leap = 3; }},
    };
    for (const auto& c : cases) {
        Header h = good_reply();
        c.change(h);
        std::vector<std::uint8_t> datagram = bytes_of(h);
        // Sizes below 48 cut the header and larger ones add zero bytes after it, so a single table
        // covers both short and long datagrams.
        datagram.resize(c.size, 0);
        QueryResult result = check_reply(datagram, kNonce);
        // An accepted datagram must also leave the error empty, which the default "" of the case
        // checks.
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(static_cast<bool>(result), std::string_view(c.error).empty()) << c.name;
        if (result) {
            EXPECT_EQ(result.reply->header, h) << c.name;
            // check_reply has to convert the durations itself, because validate reads them from
            // the Reply and not from the raw header fields.
            EXPECT_EQ(result.reply->root_delay, short_to_duration(h.root_delay)) << c.name;
            EXPECT_EQ(result.reply->root_dispersion, short_to_duration(h.root_dispersion))
                << c.name;
        }
    }
}

// One header for validate; there is no size here, as this stage works on decoded fields.
struct ValidityCase {
    const char* name;
    std::function<void(Header&)> change;
    const char* reason = nullptr;  // nullptr: passes
};

// Limits are tested in pairs, the last value that passes beside the first that fails. The later
// cases break two rules at once to pin the order of the checks.
TEST(NtpValidity, ChecksInOrderWithInclusiveLimits) {
    const char* kKiss = "kiss of death received";
    const char* kStratum = "invalid stratum in response";
    const char* kStale = "server clock not fresh";
    const char* kDispersion = "invalid dispersion in response";
    const char* kTime = "invalid time reported";
    const char* kLeap = "invalid leap second in response";
    const ValidityCase cases[] = {
        {"good", [](Header&) {}},
        {"stratum 0", [](Header& h) { h.stratum = 0; }, kKiss},
        {"stratum 1", [](Header& h) { h.stratum = 1; }},
        {"stratum 15", [](Header& h) { h.stratum = 15; }},
        {"stratum 16", [](Header& h) { h.stratum = 16; }, kStratum},
        {"stratum 255", [](Header& h) { h.stratum = 255; }, kStratum},
        {"age exactly 2^17 s",
         [](Header& h) { h.transmit_time = h.reference_time + (131072 * kSecond); }},
        {"age 2^17 s and a fraction",
         [](Header& h) { h.transmit_time = h.reference_time + (131072 * kSecond) + 1; }, kStale},
        {"reference time never set", [](Header& h) { h.reference_time = 0; }, kStale},
        {"dispersion exactly 16 s",
         [](Header& h) {
             // 0x0010 in the upper half is 16 whole seconds, which equals the limit and passes
             // because the comparison is strict.
             h.root_delay = 0;
             h.root_dispersion = 0x00100000;
         }},
        {"delay 2 s and dispersion 15 s",
         [](Header& h) {
             // Half the delay counts: 2 s / 2 + 15 s = 16 s, again exactly the limit.
             h.root_delay = 0x00020000;
             h.root_dispersion = 0x000f0000;
         }},
        {"delay 2 s and dispersion just over 15 s",
         [](Header& h) {
             // One unit of the fraction adds 15258 ns to the dispersion, giving 16.000015258 s.
             h.root_delay = 0x00020000;
             h.root_dispersion = 0x000f0001;
         },
         kDispersion},
        {"delay just over 2 s and dispersion 15 s",
         [](Header& h) {
             // The extra unit is in the delay here and so counts half: 2,000,015,258 ns / 2 adds
             // 7629 ns to the 16 s, still enough to fail.
             h.root_delay = 0x00020001;
             h.root_dispersion = 0x000f0000;
         },
         kDispersion},
        {"delay 32 s",
         [](Header& h) {
             // A delay of 32 s alone reaches 16 s once halved; without the halving this case would
             // fail.
             h.root_delay = 0x00200000;
             h.root_dispersion = 0;
         }},
        {"dispersion 0xffff.ffff", [](Header& h) { h.root_dispersion = 0xffffffff; }, kDispersion},
        {"delay 0xffff.ffff", [](Header& h) { h.root_delay = 0xffffffff; }, kDispersion},
        {"transmit equal to reference",
         [](Header& h) { h.transmit_time = h.receive_time = h.reference_time; }},
        {"transmit before reference", [](Header& h) { h.reference_time = h.transmit_time + 1; },
         kTime},
        {"leap 1", [](Header& h) { h.leap = 1; }},
        {"leap 2", [](Header& h) { h.leap = 2; }},
        {"leap 3", [](Header& h) { h.leap = 3; }, kLeap},
        // the first failing check gives the reason
        {"stratum 0 and leap 3",
         [](Header& h) {
             h.stratum = 0;
             h.leap = 3;
         },
         kKiss},
        {"stratum 16 and stale",
         [](Header& h) {
             h.stratum = 16;
             h.reference_time = 0;
         },
         kStratum},
        {"stale and dispersion too large",
         [](Header& h) {
             h.reference_time = 0;
             h.root_dispersion = 0xffffffff;
         },
         kStale},
        {"dispersion too large and transmit before reference",
         [](Header& h) {
             // The reference time is one second ahead, so the freshness check does not apply and
             // dispersion is the first rule broken.
             h.root_dispersion = 0xffffffff;
             h.reference_time = h.transmit_time + kSecond;
         },
         kDispersion},
        {"transmit before reference and leap 3",
         [](Header& h) {
             h.reference_time = h.transmit_time + kSecond;
             h.leap = 3;
         },
         kTime},
    };
    for (const auto& c : cases) {
        Header h = good_reply();
        c.change(h);
        // The Reply is built by hand, without check_reply, so that only validate is under test.
        // The durations are converted after the change, since they would otherwise still hold the
        // good values.
        Reply reply{h, short_to_duration(h.root_delay), short_to_duration(h.root_dispersion)};
        std::optional<std::string_view> reason = validate(reply);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, std::nullopt) << c.name;
        } else {
            // Wrapping the expected text in a string_view makes the comparison one of characters,
            // not of pointers.
            EXPECT_EQ(reason, std::optional<std::string_view>(c.reason)) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarny::ntp
