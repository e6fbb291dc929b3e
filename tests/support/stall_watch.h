// Notes where this machine stood still. On a shared build machine a test process can be held
// off its cores for seconds (seen: nine seconds without a single wakeup), and a server that
// cannot run cannot send the seconds that fall due meanwhile. A thread wakes every 20 ms and
// records each wakeup that came over a second late, or whose wall clock moved over half a
// second apart from the steady clock; a missed second is laid to such a stall only when the
// stall covers it, so a second lost while the machine ran still fails the test.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarny::test {

class StallWatch {
  public:
    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    struct Stall {
        double from;  // wall clock, Unix seconds: the last wakeup before it
        double to;    // the first wakeup after it
    };
    std::vector<Stall> stalls() const;

    // The gaps in `seconds` (whole Unix seconds in the order received) that no stall explains,
    // as " a->b" each; empty when there are none. A second repeated or going back is never
    // explained.
    std::string unexplained_gaps(const std::vector<long long>& seconds) const;
    // The stalls seen, for a test's output: " from 1797467027.52 for 9.40 s" each.
    std::string described() const;

  private:
    void watch();

    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether a gap from second `before` to second `after` (more than one apart) lies within
// `stall`: the seconds in between fell due while it lasted, give or take the one that a
// server waking from it may skip.
bool stall_explains(const StallWatch::Stall& stall, long long before, long long after);

}  // namespace tarny::test
