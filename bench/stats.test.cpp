/*
 * Checks the benchmark figures against small inputs whose results can be worked out by hand.
 * Message parsing, lag and percentiles are tested as plain functions; the second tracker and the
 * push spread are first fed arrivals and then asked for their totals. Times are fixed numbers, so
 * no result depends on the clock or on a connection.
 */
#include "stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bench {
namespace {

using namespace std::chrono;

// The values 1 to 100 make each rank equal to the value found there, so a rank that is off by one
// shows directly in the result.
TEST(Percentile, NearestRankOfSortedValues) {
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(i);
    struct Case {
        double p;
        double expected;
    };
    // p = 0.5 gives ceil(0.5) = rank 1, the same as p = 1: a fraction of a rank is rounded up.
    for (Case c : {Case{50, 50}, Case{99, 99}, Case{100, 100}, Case{1, 1}, Case{0.5, 1}}) {
        EXPECT_EQ(percentile(hundred, c.p), c.expected) << "p" << c.p;
    }
    // With few values the 99th percentile is the largest, never an interpolation.
    EXPECT_EQ(percentile({1, 2, 3, 40}, 99), 40);
    // The rank is 0.5 * 4 = 2, so the median of an even count is the lower middle value, not the
    // mean 2.5.
    EXPECT_EQ(percentile({1, 2, 3, 40}, 50), 2);
}

TEST(Summarize, SortsAndReportsCountMedianTailAndMax) {
    std::vector<double> values;
    for (int i = 1000; i >= 1; --i)
        values.push_back(i / 10.0);  // 100.0 down to 0.1, unsorted input
    // Rank 500 of the 1000 sorted values is 50.0 and rank 990 is 99.0; without the sort the
    // descending input would give other figures.
    Summary s = summarize(values);
    EXPECT_EQ(s.count, 1000u);
    EXPECT_DOUBLE_EQ(s.p50, 50.0);
    EXPECT_DOUBLE_EQ(s.p99, 99.0);
    EXPECT_DOUBLE_EQ(s.max, 100.0);

    // Empty input has no last element to read, so the summary must return its zero defaults before
    // it looks for one.
    Summary empty = summarize({});
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.max, 0);
}

TEST(ParseTimeMessage, AcceptsBothTimeFormsAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    // The refused texts fail at different steps: no digits or a quote after the prefix, a stray
    // character after the number, another member name, and no text at all.
    const Case cases[] = {
        {R"({"time":1700000000})", 1700000000},
        {R"({"time":1700006400,"date":1700006400})", 1700006400},
        {R"({"time":})", std::nullopt},
        {R"({"time":17x})", std::nullopt},
        {R"({"time":"1700000000"})", std::nullopt},
        {R"({"buienradar":"data:image/png;base64,AAAA"})", std::nullopt},
        {R"({"accuracy":9901})", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_time_message(c.text), c.expected) << c.text;
}

TEST(IsRadarMessage, LooksAtTheMemberName) {
    EXPECT_TRUE(is_radar_message(R"({"buienradar":"data:image/png;base64,iVBOR)"));
    EXPECT_FALSE(is_radar_message(R"({"time":1})"));
    // A text cut off inside the member name does not match, so a caller must pass at least the
    // whole opening up to the colon.
    EXPECT_FALSE(is_radar_message(R"({"buien)"));
}

TEST(LagMs, IsReceiveTimeMinusTheNamedSecond) {
    auto second = system_clock::time_point(seconds(1700000000));
    // 2500 microseconds must come out as 2.5, so the fraction of a millisecond is kept.
    EXPECT_DOUBLE_EQ(lag_ms(1700000000, second + microseconds(2500)), 2.5);
    EXPECT_DOUBLE_EQ(lag_ms(1700000000, second + seconds(1)), 1000.0);
    // A message that names a later second than the receiver's clock shows (clock skew).
    EXPECT_DOUBLE_EQ(lag_ms(1700000001, second + milliseconds(999)), -1.0);
}

TEST(SecondTracker, CountsMissedAndRepeatedSecondsInsideTheRange) {
    SecondTracker all(100, 104);
    for (int64_t s : {100, 101, 102, 103, 104})
        all.observe(s);
    EXPECT_EQ(all.missed(), 0);
    EXPECT_EQ(all.repeated(), 0);

    // Ten seconds are in range and five different ones are seen (100, 101, 104, 105, 109), which
    // leaves five missed.
    SecondTracker gaps(100, 109);
    for (int64_t s : {99, 100, 101, 101, 104, 105, 105, 105, 109, 110})
        gaps.observe(s);
    EXPECT_EQ(gaps.missed(), 5);    // 102, 103, 106, 107, 108
    EXPECT_EQ(gaps.repeated(), 3);  // 101 once more, 105 twice more; 99 and 110 are outside

    // A tracker that observed nothing reports its whole range as missed, both ends included: 19 -
    // 10 + 1 = 10.
    SecondTracker nothing(10, 19);
    EXPECT_EQ(nothing.missed(), 10);
}

TEST(PushSpread, SpreadPerPushOverTheClientsThatGotIt) {
    PushSpread spread;
    // Push after second 100 reached three clients, at 10, 40 and 25 ms.
    spread.record(100, 10);
    spread.record(100, 40);
    spread.record(100, 25);
    // Push after second 105 reached only two of three.
    spread.record(105, 5);
    spread.record(105, 6);
    // Push after second 110 reached all three at once.
    for (int i = 0; i < 3; ++i)
        spread.record(110, 7);
    // A push outside the range.
    for (int i = 0; i < 3; ++i)
        spread.record(115, 0 + i * 1000);

    // Starts at a value that no case expects, so the check fails if the call leaves it unwritten.
    size_t incomplete = 99;
    std::vector<double> spreads = spread.spreads_ms(100, 110, 3, &incomplete);
    // 40 - 10 = 30 and 7 - 7 = 0, in key order. The push at 105 has two arrivals and is only
    // counted, and the one at 115 lies past the window.
    EXPECT_EQ(spreads, (std::vector<double>{30, 0}));
    EXPECT_EQ(incomplete, 1u);
}

// In the second case 102 joins the push at 100, giving three arrivals and 30 - 10 = 20, while 103
// is three seconds away and becomes an incomplete push of one. A push that began before the window
// adds neither a spread nor an incomplete count.
TEST(PushSpread, KeysAFewSecondsApartAreOnePush) {
    struct Arrival {
        int64_t key;
        double ms;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<double> spreads;
        size_t incomplete;
    };
    // Three clients, window [100, 110].
    const Case cases[] = {
        {"a time message overtook the push on one client",
         {{100, 10}, {100, 20}, {101, 900}},
         {890},
         0},
        {"two seconds late still belongs, three starts a push of its own",
         {{100, 10}, {102, 20}, {102, 30}, {103, 40}},
         {20},
         1},
        {"a push keyed at the window's end keeps its late keys",
         {{110, 0}, {111, 50}, {112, 60}},
         {60},
         0},
        {"a push before the window is left out, its late keys too",
         {{98, 0}, {99, 1}, {100, 2}, {104, 5}, {104, 6}, {104, 8}},
         {3},
         0},
        {"a push after the window is left out",
         {{105, 1}, {105, 2}, {105, 3}, {111, 0}, {111, 0}, {111, 0}},
         {2},
         0},
    };
    for (const Case& c : cases) {
        // A fresh recorder per case, since arrivals stay stored and would merge with the next
        // case's keys.
        PushSpread spread;
        for (const Arrival& a : c.arrivals)
            spread.record(a.key, a.ms);
        size_t incomplete = 99;
        EXPECT_EQ(spread.spreads_ms(100, 110, 3, &incomplete), c.spreads) << c.name;
        EXPECT_EQ(incomplete, c.incomplete) << c.name;
    }
}

}  // namespace
}  // namespace bench
