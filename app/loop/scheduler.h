// The scheduling loop of the main thread: every whole second of the wall clock, a 5-second,
// a 1-minute and a 5-minute tick, until a stop signal. One event is served per turn and its
// action runs to its end before the next turn begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace tarny {

// The loop's view of time and its one wait; tests put a clock of their own in its place.
class SchedulerClock {
  public:
    virtual ~SchedulerClock() = default;
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Waits until the wall clock reaches `second` or `timeout` has passed on the steady clock,
    // whichever is earlier, or until a stop signal arrives; true when one was taken.
    virtual bool wait(std::chrono::system_clock::time_point second,
                      std::chrono::steady_clock::duration timeout) = 0;
};

struct SchedulerActions {
    std::function<void(std::chrono::system_clock::time_point)> every_second;  // its instant
    std::function<void()> every_5_seconds;
    std::function<void()> every_minute;
    std::function<void()> every_5_minutes;
};

class Scheduler {
  public:
    // `seed` drives the choice among events that are ready at the same time.
    Scheduler(SchedulerClock& clock, SchedulerActions actions,
              std::uint32_t seed = std::random_device{}());

    // Serves the events until a stop signal is chosen. The ticks first fall due one period
    // after this call and keep that phase; ticks missed while an action ran are dropped.
    void run();

  private:
    SchedulerClock& clock_;
    SchedulerActions actions_;
    std::mt19937 random_;
};

}  // namespace tarny
