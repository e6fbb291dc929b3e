// The scheduler's real clock: the system's wall and steady clocks, and one wait that ends at
// a deadline or when one of the stop signals arrives.
#pragma once

#include "loop/scheduler.h"

#include <signal.h>

namespace tarny {

class SignalClock : public SchedulerClock {
  public:
    // `signals` must be blocked in every thread, so that only this clock's wait takes them.
    // Tightens the timer slack of the calling thread, the one that waits.
    explicit SignalClock(const sigset_t& signals);

    std::chrono::system_clock::time_point wall_now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    // Sleeps with sigtimedwait until shortly before `second` and spins the rest, so a whole
    // second is met to the microsecond; near a second even a zero timeout spins up to it.
    bool wait(std::chrono::system_clock::time_point second,
              std::chrono::steady_clock::duration timeout) override;

  private:
    sigset_t signals_;
};

}  // namespace tarny
