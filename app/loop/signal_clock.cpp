#include "loop/signal_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <ctime>

namespace tarny {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Even with the tightest timer slack, a timed wait wakes a few hundred microseconds late on
// virtual machines, so the wait for a whole second ends this much before it and the rest is
// spent spinning.
constexpr auto kSpinBeforeSecond = 500us;

}  // namespace

SignalClock::SignalClock(const sigset_t& signals) : signals_(signals) {
    // A whole second is due to the microsecond: the kernel's default timer slack would let
    // this thread's waits run up to 50 µs long to save wakeups.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

system_clock::time_point SignalClock::wall_now() {
    return system_clock::now();
}

steady_clock::time_point SignalClock::steady_now() {
    return steady_clock::now();
}

bool SignalClock::wait(system_clock::time_point second, steady_clock::duration timeout) {
    auto wait =
        std::min<steady_clock::duration>(second - system_clock::now() - kSpinBeforeSecond, timeout);
    wait = std::max<steady_clock::duration>(wait, 0s);
    auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec limit{static_cast<time_t>(wait_ns / 1'000'000'000),
                   static_cast<long>(wait_ns % 1'000'000'000)};
    bool signalled = sigtimedwait(&signals_, nullptr, &limit) > 0;
    for (auto left = second - system_clock::now(); left > 0s && left <= kSpinBeforeSecond;
         left = second - system_clock::now()) {
    }
    return signalled;
}

}  // namespace tarny
