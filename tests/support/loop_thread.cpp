#include "support/loop_thread.h"

#include <algorithm>
#include <utility>

namespace tarny::test {

using std::chrono::steady_clock;
using std::chrono::system_clock;

system_clock::time_point RealTimeClock::wall_now() {
    return system_clock::now();
}

steady_clock::time_point RealTimeClock::steady_now() {
    return steady_clock::now();
}

bool RealTimeClock::wait(system_clock::time_point second, steady_clock::duration timeout) {
    auto until = steady_clock::now() +
                 std::min<steady_clock::duration>(second - system_clock::now(), timeout);
    std::unique_lock lock(mutex_);
    stopped_.wait_until(lock, until, [this] { return stop_; });
    return std::exchange(stop_, false);  // taken once, as a signal is
}

void RealTimeClock::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
}

LoopThread::LoopThread(SchedulerActions actions)
    : thread_([this, actions = std::move(actions)] { Scheduler(clock_, actions).run(); }) {}

void LoopThread::stop() {
    if (!thread_.joinable()) return;
    clock_.stop();
    thread_.join();
}

}  // namespace tarny::test
