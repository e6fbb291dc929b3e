/*
 * Checks how a pushed message is sorted into a kind, how a histogram places durations in its
 * buckets, and how events reach the process-wide counters. The histogram tests build their own
 * objects, so they compare absolute counts. The counter tests take one snapshot with
 * read_counters(), cause events, take a second one and compare the differences, because earlier
 * tests in the same process may already have counted something. Durations go in as chrono values
 * and come out as seconds.
 */
#include "status/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarny {
namespace {

using namespace std::chrono_literals;

// Weather is the kind left over when no fixed name matches: its messages start with a slug, which
// can be any name. The near misses in the table therefore all expect kWeather, down to a message
// cut off right after "time".
TEST(PushKindOf, NamesEachPushedKindFromItsFirstMember) {
    struct Case {
        std::string_view message;
        PushKind kind;
    };
    const Case cases[] = {
        {R"({"time":1700000000})", PushKind::kTime},
        {R"({"time":1700000000,"date":1700000000})", PushKind::kDate},
        {R"({"accuracy":12})", PushKind::kAccuracy},
        {R"({"buienradar":"data:image/png;base64,AAAA"})", PushKind::kRadar},
        {R"({"platform_os":"debian"})", PushKind::kPlatform},
        {R"({"platform_arch":"amd64"})", PushKind::kPlatform},
        {R"({"platform_version":"2.2.0"})", PushKind::kPlatform},
        {R"({"external_data_method":"direct"})", PushKind::kDataSource},
        {R"({"external_data_url":""})", PushKind::kDataSource},
        {R"({"oak7_buiten":{"current":{"temperature_2m":6.4}}})", PushKind::kWeather},
        // a slug that merely begins like a fixed name is a slug
        {R"({"timer":1})", PushKind::kWeather},
        {R"({"platform_osx":"x"})", PushKind::kWeather},
        {R"({"accuracy_2":1})", PushKind::kWeather},
        // the date member counts only in a time message
        {R"({"x":{"time":1,"date":2}})", PushKind::kWeather},
        {R"({"time")", PushKind::kWeather},
    };
    // The message is printed on failure, since the loop has no other sign of which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(push_kind_of(c.message), c.kind) << c.message;
}

TEST(Histogram, CountsEachValueInTheFirstBucketWhoseBoundHoldsIt) {
    // Bounds are given in nanoseconds and read back in seconds. Three bounds make four counts, the
    // last for values above 100 ms.
    Histogram<3> histogram({1'000'000, 10'000'000, 100'000'000});  // 1, 10, 100 ms
    // Each bound is tried exactly and, for 1 ms and 100 ms, one nanosecond above it. 1 ms stays in
    // the first bucket with 0 and -3 ms, while 1 ms + 1 ns moves to the second.
    for (std::chrono::nanoseconds value : {0ns, 1ms + 0ns, 1ms + 1ns, 10ms + 0ns, 99ms + 0ns,
                                           100ms + 0ns, 100ms + 1ns, 5s + 0ns, -3ms + 0ns})
        histogram.observe(value);
    HistogramValues values = histogram.read();
    EXPECT_EQ(values.upper_bounds, (std::vector<double>{0.001, 0.01, 0.1}));
    // a bound is the bucket's own (less or equal); a negative value counts as zero
    EXPECT_EQ(values.counts, (std::vector<std::uint64_t>{3, 2, 2, 2}));
    // The -3 ms adds nothing here either: 0.001 + 0.001000001 + 0.01 + 0.099 + 0.1 + 0.100000001 +
    // 5 = 5.311000002.
    EXPECT_NEAR(values.sum, 5.311000002, 1e-12);
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
    Histogram<2> histogram({1'000, 1'000'000});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; the histogram
        // is shared by reference, which is what the test is about.
        threads.emplace_back([&histogram, t] {
            for (int i = 0; i < 10'000; ++i)
                histogram.observe(std::chrono::nanoseconds(t * 1'000));
        });
    }
    // Joining first makes every observation visible to the read below, and a std::thread destroyed
    // while still joinable would end the process.
    for (auto& thread : threads)
        thread.join();
    HistogramValues values = histogram.read();
    // Threads 0 and 1 observe 0 and 1,000 ns, both within the first bound, and threads 2 and 3
    // observe 2,000 and 3,000 ns, within the second.
    EXPECT_EQ(values.counts, (std::vector<std::uint64_t>{20'000, 20'000, 0}));
    EXPECT_NEAR(values.sum, 0.06, 1e-12);  // (0 + 1 + 2 + 3) µs, 10,000 times
}

// The process-wide counters are shared by every test of the process: each check is on what one
// call adds.
TEST(Counters, EachEventAddsToItsOwnSeriesOnly) {
    const CounterValues before = read_counters();
    count_message_sent(PushKind::kRadar);
    count_message_sent(PushKind::kRadar);
    count_browser_dropped(DropReason::kIdleLimit);
    count_collector_run(Collector::kAccuracy, true, 2s);
    count_collector_run(Collector::kAccuracy, false, 20ms);
    const CounterValues after = read_counters();

    // Every kind is checked, not just radar, so that a count landing in a neighbouring series
    // fails too.
    for (std::size_t i = 0; i < kPushKindNames.size(); ++i) {
        EXPECT_EQ(after.messages_sent[i] - before.messages_sent[i],
                  i == static_cast<std::size_t>(PushKind::kRadar) ? 2u : 0u)
            << kPushKindNames[i];
    }
    for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
        EXPECT_EQ(after.browsers_dropped[i] - before.browsers_dropped[i],
                  i == static_cast<std::size_t>(DropReason::kIdleLimit) ? 1u : 0u)
            << kDropReasonNames[i];
    }
    const auto accuracy = static_cast<std::size_t>(Collector::kAccuracy);
    for (std::size_t i = 0; i < kCollectorNames.size(); ++i) {
        // One run succeeded and one failed, so the same expected value serves both outcomes.
        const std::uint64_t expected = i == accuracy ? 1u : 0u;
        EXPECT_EQ(after.runs_ok[i] - before.runs_ok[i], expected) << kCollectorNames[i];
        EXPECT_EQ(after.runs_failed[i] - before.runs_failed[i], expected) << kCollectorNames[i];
    }
    const HistogramValues& durations_before = before.run_durations[accuracy];
    const HistogramValues& durations = after.run_durations[accuracy];
    // Failed runs are timed as well: 2 s from the successful run and 0.02 s from the failed one.
    EXPECT_NEAR(durations.sum - durations_before.sum, 2.02, 1e-9);
    // 20 ms in the 25 ms bucket, 2 s in the 2.5 s bucket
    std::vector<std::uint64_t> added;
    for (std::size_t i = 0; i < durations.counts.size(); ++i)
        added.push_back(durations.counts[i] - durations_before.counts[i]);
    EXPECT_EQ(added, (std::vector<std::uint64_t>{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(Counters, TheLastTimeMessageIsNotedWithItsLateness) {
    const CounterValues before = read_counters();
    const auto sent = std::chrono::steady_clock::now();
    note_time_message(1'700'000'000, 300us, sent);
    const CounterValues after = read_counters();
    // The last message is overwritten, not added up, so it is compared directly and needs no
    // difference from the earlier snapshot.
    EXPECT_EQ(after.last_time_message, 1'700'000'000);
    EXPECT_EQ(after.last_time_message_sent, sent);
    const HistogramValues& lateness = after.time_message_lateness;
    // 300 µs lies in the bucket up to 500 µs, the third
    ASSERT_EQ(lateness.counts.size(), lateness.upper_bounds.size() + 1);
    // Pins the bound of index 2, so that the count checked next is known to be the 500 µs bucket.
    EXPECT_DOUBLE_EQ(lateness.upper_bounds[2], 0.0005);
    EXPECT_EQ(lateness.counts[2] - before.time_message_lateness.counts[2], 1u);
    EXPECT_NEAR(lateness.sum - before.time_message_lateness.sum, 0.0003, 1e-12);
}

}  // namespace
}  // namespace tarny
