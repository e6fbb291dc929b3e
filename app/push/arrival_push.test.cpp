#include "push/arrival_push.h"

#include "push/hub.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using Clock = ArrivalPush::Clock;
using Reach = ArrivalPush::Reach;

// Some instant well after the clock's epoch, so times before it are valid too.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// At each moment, arrivals from one address come until one is refused: how many broadcast.
TEST(ArrivalPushBucket, FiveAtOnceThenOneEveryTwoSeconds) {
    struct Moment {
        Clock::duration at;
        int broadcasts;
    };
    // At 12 s four tokens are back (the fifth, taken at 4 s, only at 14 s); at 22 s the
    // address has been away 10 s and its bucket is full again.
    const Moment moments[] = {{0s, 5}, {1999ms, 0}, {2s, 1},  {3s, 0},
                              {4s, 1}, {5999ms, 0}, {12s, 4}, {22s, 5}};
    ArrivalPush push(NewConnectionPush::kEveryone);
    for (const auto& moment : moments) {
        int broadcasts = 0;
        while (broadcasts <= ArrivalPush::kBurst &&
               push.admit("192.0.2.7", t0 + moment.at) == Reach::kEveryone)
            ++broadcasts;
        EXPECT_EQ(broadcasts, moment.broadcasts)
            << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(moment.at).count()
            << " ms";
    }
}

// Arrivals from one address at a steady pace: how many broadcast. Refused arrivals take no
// token, so a client that keeps trying gets no more than one that waits.
TEST(ArrivalPushBucket, SteadyArrivalsBroadcastAtMostTheBucketsRate) {
    struct Case {
        Clock::duration every;
        Clock::duration during;
        int expected_broadcasts;
    };
    const Case cases[] = {
        {3s, 600s, 200},    // a page that reconnects: every arrival, for ever
        {2s, 600s, 300},    // exactly the refill rate: every arrival as well
        {100ms, 20s, 14},   // 5 at first, then at 2, 4, ..., 18 s
        {1ms, 10s, 9},      // 5 at first, then at 2, 4, 6, 8 s
        {1500ms, 24s, 16},  // faster than the refill: the burst bridges the difference,
        {1500ms, 30s, 19},  // until it is spent (the 18th at 25.5 s is refused)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "every " << c.every.count() << " during " << c.during.count());
        ArrivalPush push(NewConnectionPush::kEveryone);
        int broadcasts = 0;
        for (auto at = Clock::duration::zero(); at < c.during; at += c.every)
            broadcasts += push.admit("2001:db8::1", t0 + at) == Reach::kEveryone;
        EXPECT_EQ(broadcasts, c.expected_broadcasts);
    }
}

TEST(ArrivalPushBucket, EachAddressHasABucketOfItsOwn) {
    ArrivalPush push(NewConnectionPush::kEveryone);
    for (int i = 0; i < ArrivalPush::kBurst; ++i)
        ASSERT_EQ(push.admit("198.51.100.1", t0), Reach::kEveryone);
    EXPECT_EQ(push.admit("198.51.100.1", t0), Reach::kNewcomer);
    EXPECT_EQ(push.admit("198.51.100.2", t0), Reach::kEveryone);
    EXPECT_EQ(push.admit("::ffff:198.51.100.1", t0), Reach::kEveryone);  // another text
    EXPECT_EQ(push.tracked_addresses(), 3u);
}

TEST(ArrivalPushBucket, NewcomerModeNeverBroadcastsAndTracksNothing) {
    ArrivalPush push(NewConnectionPush::kNewcomer);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(push.admit("192.0.2." + std::to_string(i % 3), t0 + i * 5s), Reach::kNewcomer);
    EXPECT_EQ(push.tracked_addresses(), 0u);
}

TEST(ArrivalPushTable, EntriesGoOnceTheirBucketIsFullAgain) {
    ArrivalPush push(NewConnectionPush::kEveryone);
    for (int i = 0; i < 100; ++i)
        push.admit("10.0.0." + std::to_string(i), t0);  // full again at t0 + 2 s
    EXPECT_EQ(push.tracked_addresses(), 100u);
    for (int i = 0; i < ArrivalPush::kBurst; ++i)
        push.admit("10.0.1.1", t0 + 11s);  // full again at t0 + 21 s
    EXPECT_EQ(push.admit("10.0.2.1", t0 + 12s), Reach::kEveryone);
    // Those full again for 10 s are gone; the spent one stays, or it would get its tokens back.
    EXPECT_EQ(push.tracked_addresses(), 2u);
    EXPECT_EQ(push.admit("10.0.1.1", t0 + 12s), Reach::kNewcomer);
    // After a quiet while, only the last arrival is left.
    push.admit("10.0.2.2", t0 + 21s + ArrivalPush::kRefillAll);
    EXPECT_EQ(push.tracked_addresses(), 1u);
}

TEST(ArrivalPushTable, AFullTableTracksNoNewAddressUntilABucketIsFullAgain) {
    for (std::size_t cap : {std::size_t{4}, ArrivalPush::kMaxAddresses}) {
        SCOPED_TRACE(cap);
        ArrivalPush push(NewConnectionPush::kEveryone, cap);
        for (std::size_t i = 0; i < cap; ++i) {
            ASSERT_EQ(push.admit("fd00::" + std::to_string(i), t0 + std::chrono::microseconds(i)),
                      Reach::kEveryone);
        }
        // Another address while every bucket is still filling: the newcomer alone, untracked.
        EXPECT_EQ(push.admit("fd00::ffff", t0 + 1s), Reach::kNewcomer);
        EXPECT_EQ(push.admit("fd00::ffff", t0 + 1s), Reach::kNewcomer);
        EXPECT_EQ(push.tracked_addresses(), cap);
        // The addresses already there keep their buckets.
        EXPECT_EQ(push.admit("fd00::0", t0 + 1s), Reach::kEveryone);
        // Once the first buckets are full again, their entries make room at once.
        const auto later = t0 + ArrivalPush::kRefill + std::chrono::microseconds(cap / 2);
        EXPECT_EQ(push.admit("fd00::ffff", later), Reach::kEveryone);
        EXPECT_EQ(push.tracked_addresses(), cap - cap / 2 + 1);
    }
}

// The hook runs on two I/O threads at once: the table is shared, tokens are never handed out
// twice.
TEST(ArrivalPushBucket, ConcurrentArrivalsTakeTokensOnce) {
    ArrivalPush push(NewConnectionPush::kEveryone, 64);
    std::atomic<int> broadcasts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (push.admit("203.0.113.9", t0) == Reach::kEveryone) ++broadcasts;
                push.admit("198.51.100." + std::to_string(t * 50 + i % 50), t0);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(broadcasts, ArrivalPush::kBurst);
    EXPECT_EQ(push.tracked_addresses(), 64u);  // the first address and 63 of the others
}

// The hook's two ways: a broadcast reaches every registered browser (the newcomer among
// them), the newcomer alone reaches only the newcomer.
class RecordingClient : public HubClient {
  public:
    void deliver(Message message, Delivery) override {
        if (message->starts_with(R"({"buienradar")")) ++radar_messages;
    }
    void close_link() override {}
    std::string local_address() const override { return "test"; }
    int radar_messages = 0;
};

class ArrivalPushHook : public testing::Test {
  protected:
    void SetUp() override {
        reset_stores();
        f_store_buienradar("data:image/png;base64,AAAA");
        testing::internal::CaptureStdout();
        hub.f_Hub_Register(reader);
        hub.f_Hub_Register(newcomer);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        hub.f_Hub_Unregister(reader);
        hub.f_Hub_Unregister(newcomer);
        reset_stores();
    }
    std::shared_ptr<RecordingClient> reader = std::make_shared<RecordingClient>();
    std::shared_ptr<RecordingClient> newcomer = std::make_shared<RecordingClient>();
};

TEST_F(ArrivalPushHook, BroadcastsAsTheBucketAllowsAndServesTheNewcomerAlways) {
    struct Case {
        NewConnectionPush mode;
        int reader_gets;
    };
    const int arrivals = 3 * ArrivalPush::kBurst;
    const Case cases[] = {
        {NewConnectionPush::kEveryone, ArrivalPush::kBurst},
        {NewConnectionPush::kNewcomer, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        reader->radar_messages = newcomer->radar_messages = 0;
        ArrivalPush push(c.mode);
        for (int i = 0; i < arrivals; ++i)
            push.on_open(newcomer, "192.0.2.1", t0);
        EXPECT_EQ(reader->radar_messages, c.reader_gets);
        EXPECT_EQ(newcomer->radar_messages, arrivals);
    }
}

}  // namespace
}  // namespace tarny
