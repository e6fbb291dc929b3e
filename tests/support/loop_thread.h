// The server's main loop in a test: the real scheduler over the real wall and steady clocks,
// on a thread of its own, with a stop that stands in for the signal.
#pragma once

#include "loop/scheduler.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarny::test {

// The scheduler's clock in a test: the real wall and steady clocks, and a stop that stands in
// for the signal.
class RealTimeClock : public SchedulerClock {
  public:
    std::chrono::system_clock::time_point wall_now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    bool wait(std::chrono::system_clock::time_point second,
              std::chrono::steady_clock::duration timeout) override;
    void stop();

  private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

// The main loop on a thread of its own, over the real clocks, until stopped.
class LoopThread {
  public:
    explicit LoopThread(SchedulerActions actions);
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    void stop();

  private:
    RealTimeClock clock_;
    std::thread thread_;
};

}  // namespace tarny::test
