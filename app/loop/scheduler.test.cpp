#include "loop/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// A whole second of the wall clock; the runs below start at or just after it.
const system_clock::time_point kEpoch{1'700'000'000s};

struct LoopDidNotEnd {};

// Time stands still except where the loop waits or an action says it keeps the loop busy,
// so a run of minutes takes microseconds. Wall and steady clock move together.
class FakeClock : public SchedulerClock {
  public:
    explicit FakeClock(milliseconds start_after_epoch) : wall_start_(kEpoch + start_after_epoch) {}

    system_clock::time_point wall_now() override { return wall_start_ + elapsed_; }
    steady_clock::time_point steady_now() override { return steady_clock::time_point{} + elapsed_; }

    bool wait(system_clock::time_point second, steady_clock::duration timeout) override {
        if (++waits_ > kMaxWaits) throw LoopDidNotEnd{};
        auto span = std::max<steady_clock::duration>(
            std::min<steady_clock::duration>(second - wall_now(), timeout), 0s);
        if (signal_at_ && *signal_at_ <= elapsed_ + span) {
            elapsed_ = std::max<steady_clock::duration>(elapsed_, *signal_at_);
            signal_at_.reset();
            return true;
        }
        elapsed_ += span;
        return false;
    }

    // Time since the start of the run.
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(elapsed_); }
    void advance(steady_clock::duration busy) { elapsed_ += busy; }
    void signal_at(steady_clock::duration after_start) { signal_at_ = after_start; }

  private:
    static constexpr int kMaxWaits = 100'000;  // far more than any run below needs
    system_clock::time_point wall_start_;
    steady_clock::duration elapsed_{};
    std::optional<steady_clock::duration> signal_at_;
    int waits_ = 0;
};

enum class Kind { kSecond, k5Seconds, kMinute, k5Minutes };

struct Delivery {
    Kind kind;
    milliseconds at;      // since the start of the run
    milliseconds second;  // for kSecond: its instant, since kEpoch
};

// One run of the scheduler over the fake clock, recording every action it takes. `busy` says
// how long an action keeps the loop busy, given its kind and how often that kind ran before.
struct ScheduledRun {
    milliseconds start_after_epoch{0};
    std::map<Kind, std::function<milliseconds(int call)>> busy;

    std::vector<Delivery> until_signal_at(milliseconds signal, std::uint32_t seed) {
        FakeClock clock(start_after_epoch);
        clock.signal_at(signal);
        std::vector<Delivery> deliveries;
        std::map<Kind, int> calls;
        milliseconds last_action_end{0};
        auto act = [&](Kind kind, milliseconds second = {}) {
            deliveries.push_back({kind, clock.elapsed(), second});
            if (auto it = busy.find(kind); it != busy.end()) clock.advance(it->second(calls[kind]));
            ++calls[kind];
            last_action_end = clock.elapsed();
        };
        Scheduler scheduler(
            clock,
            {.every_second =
                 [&](system_clock::time_point instant) {
                     act(Kind::kSecond, std::chrono::duration_cast<milliseconds>(instant - kEpoch));
                 },
             .every_5_seconds = [&] { act(Kind::k5Seconds); },
             .every_minute = [&] { act(Kind::kMinute); },
             .every_5_minutes = [&] { act(Kind::k5Minutes); }},
            seed);
        try {
            scheduler.run();
        } catch (const LoopDidNotEnd&) {
            ADD_FAILURE() << "the loop kept waiting after the signal";
        }
        // The signal ends the loop at once, or once the action it arrived in has ended.
        EXPECT_EQ(clock.elapsed(), std::max(signal, last_action_end))
            << "the loop went on after the signal";
        return deliveries;
    }
};

std::vector<milliseconds> times_of(const std::vector<Delivery>& deliveries, Kind kind) {
    std::vector<milliseconds> times;
    for (const auto& d : deliveries)
        if (d.kind == kind) times.push_back(d.at);
    return times;
}

std::vector<long> seconds_of(const std::vector<Delivery>& deliveries) {
    std::vector<long> seconds;
    for (const auto& d : deliveries)
        if (d.kind == Kind::kSecond) seconds.push_back(static_cast<long>(d.second / 1s));
    return seconds;
}

std::vector<long> range(long first, long last) {
    std::vector<long> values;
    for (long v = first; v <= last; ++v)
        values.push_back(v);
    return values;
}

// Each whole second goes out while the wall clock is still in it, and never twice.
testing::AssertionResult each_second_sent_within_itself(const std::vector<Delivery>& deliveries,
                                                        milliseconds start_after_epoch) {
    std::optional<milliseconds> previous;
    for (const auto& d : deliveries) {
        if (d.kind != Kind::kSecond) continue;
        milliseconds wall = start_after_epoch + d.at;
        if (d.second % 1s != 0ms || wall < d.second || wall >= d.second + 1s) {
            return testing::AssertionFailure()
                   << "second " << d.second.count() << "ms sent at wall " << wall.count() << "ms";
        }
        if (previous && d.second <= *previous) {
            return testing::AssertionFailure()
                   << "second " << d.second.count() << "ms after " << previous->count() << "ms";
        }
        previous = d.second;
    }
    return testing::AssertionSuccess();
}

std::function<milliseconds(int)> always(milliseconds busy) {
    return [busy](int) { return busy; };
}

std::function<milliseconds(int)> first_call(milliseconds busy) {
    return [busy](int call) { return call == 0 ? busy : 0ms; };
}

constexpr std::uint32_t kSeeds = 24;

TEST(Scheduler, SendsEveryWholeSecondOnceInOrderEvenWhenTicksCompete) {
    struct Case {
        std::string name;
        milliseconds start_after_epoch;
        milliseconds tick_busy;  // each of the three ticks' actions; together under a second
        bool ticks_meet_seconds;
    };
    const Case cases[] = {
        {"start on a whole second, idle actions", 0ms, 0ms, true},
        {"start on a whole second, actions of 300 ms", 0ms, 300ms, true},
        {"start between seconds, actions of 200 ms", 250ms, 200ms, false},
        {"start just before a second, idle actions", 999ms, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduledRun run{c.start_after_epoch,
                         {{Kind::k5Seconds, always(c.tick_busy)},
                          {Kind::kMinute, always(c.tick_busy)},
                          {Kind::k5Minutes, always(c.tick_busy)}}};
        int passed_over = 0;
        for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
            auto deliveries = run.until_signal_at(601500ms, seed);
            long last = static_cast<long>((c.start_after_epoch + 601500ms) / 1s);
            ASSERT_EQ(seconds_of(deliveries), range(1, last)) << "seed " << seed;
            ASSERT_TRUE(each_second_sent_within_itself(deliveries, c.start_after_epoch))
                << "seed " << seed;
            // A second whose tick went first at its own instant lost the draw in its turn.
            for (size_t i = 1; i < deliveries.size(); ++i) {
                const auto& d = deliveries[i];
                const auto& before = deliveries[i - 1];
                if (d.kind == Kind::kSecond && before.kind != Kind::kSecond &&
                    c.start_after_epoch + before.at >= d.second) {
                    ++passed_over;
                }
            }
        }
        EXPECT_EQ(passed_over > 0, c.ticks_meet_seconds) << passed_over;
    }
}

TEST(Scheduler, TicksFallDueOnePeriodAfterStartAndKeepTheirPhase) {
    // The minute's action keeps the loop busy for 2.5 s: a tick that meets it and loses the
    // draw comes that much late, once, and the ticks after it stay on the start's schedule.
    constexpr milliseconds kMinuteBusy = 2500ms;
    constexpr milliseconds kUntil = 610s;
    auto on_schedule = [&](const std::vector<milliseconds>& ticks, milliseconds period,
                           bool may_wait_for_the_minute) -> testing::AssertionResult {
        if (ticks.size() != static_cast<size_t>(kUntil / period)) {
            return testing::AssertionFailure() << ticks.size() << " ticks";
        }
        for (size_t i = 0; i < ticks.size(); ++i) {
            milliseconds due = period * static_cast<long>(i + 1);
            bool late_ok = may_wait_for_the_minute && due % 60s == 0ms;
            if (ticks[i] != due && !(late_ok && ticks[i] == due + kMinuteBusy)) {
                return testing::AssertionFailure() << "tick due at " << due.count() << "ms came at "
                                                   << ticks[i].count() << "ms";
            }
        }
        return testing::AssertionSuccess();
    };
    ScheduledRun run{250ms, {{Kind::kMinute, always(kMinuteBusy)}}};
    for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        auto deliveries = run.until_signal_at(kUntil + 500ms, seed);
        EXPECT_TRUE(on_schedule(times_of(deliveries, Kind::kMinute), 60s, false));
        EXPECT_TRUE(on_schedule(times_of(deliveries, Kind::k5Minutes), 300s, true));
        EXPECT_TRUE(on_schedule(times_of(deliveries, Kind::k5Seconds), 5s, true));
    }
}

TEST(Scheduler, TicksMissedWhileBusyAreDroppedNotMadeUp) {
    struct Case {
        std::string name;
        Kind slow;
        milliseconds busy;  // the slow kind's first action
        milliseconds signal;
        Kind checked;
        std::vector<milliseconds> expected;
    };
    const Case cases[] = {
        {"a 5-second action of 12.2 s drops two of its own ticks",
         Kind::k5Seconds,
         12200ms,
         32300ms,
         Kind::k5Seconds,
         {5000ms, 17200ms, 20000ms, 25000ms, 30000ms}},
        {"a minute's action of 130 s drops two minute ticks",
         Kind::kMinute,
         130s,
         370s,
         Kind::kMinute,
         {60s, 190s, 240s, 300s, 360s}},
        {"a 5-minute action of 11 minutes drops two 5-minute ticks",
         Kind::k5Minutes,
         660s,
         1250s,
         Kind::k5Minutes,
         {300s, 960s, 1200s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduledRun run{500ms, {{c.slow, first_call(c.busy)}}};
        for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
            auto deliveries = run.until_signal_at(c.signal, seed);
            EXPECT_EQ(times_of(deliveries, c.checked), c.expected) << "seed " << seed;
            // The seconds that passed while busy are not sent late either.
            EXPECT_TRUE(each_second_sent_within_itself(deliveries, run.start_after_epoch))
                << "seed " << seed;
        }
    }
}

TEST(Scheduler, SecondsPassedWhileBusyAreSkipped) {
    // From 0.5 s after a whole second, the 5-second action at 5.5 s runs to 17.7 s.
    ScheduledRun run{500ms, {{Kind::k5Seconds, first_call(12200ms)}}};
    auto deliveries = run.until_signal_at(22300ms, 7);
    std::vector<long> expected = range(1, 5);
    for (long s : range(18, 22))
        expected.push_back(s);
    EXPECT_EQ(seconds_of(deliveries), expected);
}

TEST(Scheduler, ASecondThatLostTheDrawIsStillSentWithinItsSecond) {
    struct Case {
        milliseconds tick_busy;  // the 5-second action, which meets the whole second 5
        bool second_5_sent_after_the_tick;
    };
    const Case cases[] = {{0ms, true}, {400ms, true}, {999ms, true}, {1200ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick_busy.count());
        ScheduledRun run{0ms, {{Kind::k5Seconds, first_call(c.tick_busy)}}};
        int tick_first = 0;
        for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
            auto deliveries = run.until_signal_at(9500ms, seed);
            EXPECT_TRUE(each_second_sent_within_itself(deliveries, 0ms)) << "seed " << seed;
            auto tick = std::find_if(deliveries.begin(), deliveries.end(),
                                     [](const Delivery& d) { return d.kind != Kind::kSecond; });
            ASSERT_NE(tick, deliveries.end());
            ASSERT_EQ(tick->at, 5s);
            bool second_first = std::any_of(deliveries.begin(), tick,
                                            [](const Delivery& d) { return d.second == 5s; });
            if (second_first) continue;
            ++tick_first;
            auto next_second =
                std::find_if(std::next(tick), deliveries.end(),
                             [](const Delivery& d) { return d.kind == Kind::kSecond; });
            ASSERT_NE(next_second, deliveries.end());
            if (c.second_5_sent_after_the_tick) {
                EXPECT_EQ(next_second->second, 5s) << "seed " << seed;
                EXPECT_EQ(next_second->at, 5s + c.tick_busy) << "seed " << seed;
            } else {
                // 5 and 6 passed while the tick's action ran.
                EXPECT_EQ(next_second->second, 7s) << "seed " << seed;
            }
        }
        // Both orders come up among the seeds, so the rule above was exercised.
        EXPECT_GT(tick_first, 0);
        EXPECT_LT(tick_first, static_cast<int>(kSeeds));
    }
}

TEST(Scheduler, TheStopSignalEndsTheLoop) {
    struct Case {
        std::string name;
        milliseconds signal;
        std::map<Kind, std::function<milliseconds(int)>> busy;
        std::vector<long> seconds;
        size_t ticks;
    };
    const Case cases[] = {
        {"before the first turn: nothing is sent", 0ms, {}, {}, 0},
        {"while waiting", 2300ms, {}, {1, 2}, 0},
        // The action runs to its end; the next turn takes the signal, the seconds that
        // passed meanwhile are not sent.
        {"during an action", 6000ms, {{Kind::k5Seconds, always(3000ms)}}, range(1, 5), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduledRun run{500ms, c.busy};
        auto deliveries = run.until_signal_at(c.signal, 3);
        EXPECT_EQ(seconds_of(deliveries), c.seconds);
        EXPECT_EQ(deliveries.size() - c.seconds.size(), c.ticks);
    }
}

TEST(Scheduler, ASignalMeetingOtherEventsEndsTheLoopAtThatInstant) {
    // At 60 s the whole second, the minute's and the 5-second tick and the signal meet: in
    // some order a few of the others may go first, but nothing is sent after that instant.
    ScheduledRun run{0ms, {}};
    for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        auto deliveries = run.until_signal_at(60s, seed);
        auto seconds = seconds_of(deliveries);
        ASSERT_GE(seconds.size(), 59u);
        EXPECT_LE(seconds.size(), 60u);
        EXPECT_EQ(std::vector<long>(seconds.begin(), seconds.begin() + 59), range(1, 59));
        for (const auto& d : deliveries)
            EXPECT_LE(d.at, 60s);
        EXPECT_LE(times_of(deliveries, Kind::k5Seconds).size(), 12u);
        EXPECT_LE(times_of(deliveries, Kind::kMinute).size(), 1u);
    }
}

}  // namespace
}  // namespace tarny
