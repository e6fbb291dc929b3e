#include "loop/scheduler.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tarny {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// A periodic timer: it first falls due one period after it was made and keeps that phase;
// it holds at most one pending tick, so ticks missed while busy are dropped, not made up.
struct Ticker {
    steady_clock::duration period;
    steady_clock::time_point due;

    bool ready(steady_clock::time_point now) const { return now >= due; }
    void take(steady_clock::time_point now) {
        while (due <= now)
            due += period;
    }
};

enum class Event { kSecond, kTickerA, kTickerB, kTickerC, kSignal };

}  // namespace

Scheduler::Scheduler(SchedulerClock& clock, SchedulerActions actions, std::uint32_t seed)
    : clock_(clock), actions_(std::move(actions)), random_(seed) {}

void Scheduler::run() {
    auto start = clock_.steady_now();
    Ticker ticker_a_1min{60s, start + 60s}, ticker_b_5min{300s, start + 300s},
        ticker_c_5sec{5s, start + 5s};
    // A whole second that was ready but lost the draw to another event in its turn; it is
    // still sent if the next turn begins within that same second.
    std::optional<system_clock::time_point> passed_over_second;
    bool signalled = false;

    for (;;) {
        auto now = clock_.wall_now();
        auto this_second = std::chrono::floor<std::chrono::seconds>(now);
        system_clock::time_point next_second = this_second + 1s;
        if (passed_over_second && *passed_over_second != this_second) passed_over_second.reset();

        // Wait for the earliest event; the signal watch and the timers are one wait. An event
        // already pending only looks for a signal.
        steady_clock::duration timeout = 0s;
        if (!passed_over_second && !signalled) {
            auto steady_now = clock_.steady_now();
            timeout = std::min({ticker_a_1min.due - steady_now, ticker_b_5min.due - steady_now,
                                ticker_c_5sec.due - steady_now});
        }
        // A signal taken from the clock stays pending here until a turn chooses it.
        if (clock_.wait(next_second, timeout)) signalled = true;

        std::vector<Event> ready;
        auto steady_now = clock_.steady_now();
        system_clock::time_point second_instant = passed_over_second.value_or(next_second);
        if (passed_over_second || clock_.wall_now() >= next_second) ready.push_back(Event::kSecond);
        if (ticker_a_1min.ready(steady_now)) ready.push_back(Event::kTickerA);
        if (ticker_b_5min.ready(steady_now)) ready.push_back(Event::kTickerB);
        if (ticker_c_5sec.ready(steady_now)) ready.push_back(Event::kTickerC);
        if (signalled) ready.push_back(Event::kSignal);
        if (ready.empty()) continue;  // woke a little early by the wall clock

        Event chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random_)];
        passed_over_second.reset();
        if (chosen != Event::kSecond && ready.front() == Event::kSecond) {
            passed_over_second = second_instant;
        }
        switch (chosen) {
            case Event::kSecond:
                actions_.every_second(second_instant);
                break;
            case Event::kTickerC:
                ticker_c_5sec.take(steady_now);
                actions_.every_5_seconds();
                break;
            case Event::kTickerB:
                ticker_b_5min.take(steady_now);
                actions_.every_5_minutes();
                break;
            case Event::kTickerA:
                ticker_a_1min.take(steady_now);
                actions_.every_minute();
                break;
            case Event::kSignal:
                return;
        }
    }
}

}  // namespace tarny
