/*
 * Looks from a background thread for moments when the machine or this process stood still, and
 * uses them to excuse holes in a series of whole seconds. The thread compares how far the steady
 * and the wall clock moved over each short sleep and records suspicious steps, as Unix times,
 * under a mutex. The reporting methods work on a copy of that list, so they can run while the
 * watch goes on.
 */
#include "support/stall_watch.h"

#include <fmt/format.h>

namespace tarny::test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

double unix_seconds(system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

StallWatch::StallWatch() : thread_([this] { watch(); }) {}

StallWatch::~StallWatch() {
    stop_ = true;
    thread_.join();
}

void StallWatch::watch() {
    auto steady = steady_clock::now();
    auto wall = system_clock::now();
    while (!stop_) {
        std::this_thread::sleep_for(20ms);
        const auto steady_now = steady_clock::now();
        const auto wall_now = system_clock::now();
        const auto steady_step = steady_now - steady;
        const auto wall_step = wall_now - wall;
        // A 20 ms sleep that lasts over a second means that the thread did not get to run. Clocks
        // that part by over half a second point to a changed wall clock or a suspended machine: on
        // Linux the steady clock stops in suspend, so 5 s asleep give steps of about 0.02 and 5.02
        // s.
        if (steady_step > 1s || wall_step - steady_step > 500ms ||
            steady_step - wall_step > 500ms) {
            std::lock_guard lock(mutex_);
            stalls_.push_back({unix_seconds(wall), unix_seconds(wall_now)});
        }
        steady = steady_now;
        wall = wall_now;
    }
}

std::vector<StallWatch::Stall> StallWatch::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

// For 10 and 14 the missing seconds are 11 to 13: with one second of slack at each end, the stall
// must begin by 12.0 and last until at least 12.0.
bool stall_explains(const StallWatch::Stall& stall, long long before, long long after) {
    if (after <= before + 1) return false;
    // Missing: before + 1 .. after - 1. Each was due at its own instant; the machine must have
    // stood still from (about) the first of them to (about) the last.
    return stall.from <= static_cast<double>(before + 1) + 1.0 &&
           stall.to >= static_cast<double>(after - 1) - 1.0;
}

std::string StallWatch::unexplained_gaps(const std::vector<long long>& seconds) const {
    const std::vector<Stall> seen = stalls();
    std::string gaps;
    for (size_t i = 1; i < seconds.size(); ++i) {
        const long long before = seconds[i - 1], after = seconds[i];
        // Only a step of exactly one passes. A repeated or earlier second is reported too, as "
        // 7->7", because stall_explains refuses it.
        if (after == before + 1) continue;
        bool explained = false;
        for (const Stall& stall : seen)
            explained = explained || stall_explains(stall, before, after);
        if (!explained) gaps += fmt::format(" {}->{}", before, after);
    }
    return gaps;
}

std::string StallWatch::described() const {
    std::string text;
    for (const Stall& stall : stalls())
        text += fmt::format(" from {:.2f} for {:.2f} s", stall.from, stall.to - stall.from);
    return text.empty() ? " none" : text;
}

}  // namespace tarny::test
