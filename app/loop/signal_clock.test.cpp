#include "loop/signal_clock.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// SIGUSR1 stands in for the stop signals: blocked in this thread for the test's length, so a
// raised one stays pending until the clock's wait takes it.
class SignalClockTest : public testing::Test {
  protected:
    void SetUp() override {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGUSR1);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals_, &previous_), 0);
    }
    void TearDown() override { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    sigset_t signals_;
    sigset_t previous_;
};

TEST_F(SignalClockTest, AWaitForASecondEndsAtItNotBefore) {
    SignalClock clock(signals_);
    // Shorter than the spin margin and longer than it: the sleep and the spin both end there.
    for (std::chrono::microseconds ahead : {300us, 20000us}) {
        auto second = clock.wall_now() + ahead;
        EXPECT_FALSE(clock.wait(second, 10s));
        auto now = clock.wall_now();
        EXPECT_GE(now, second);
        EXPECT_LT(now, second + 2s);
    }
}

TEST_F(SignalClockTest, AWaitEndsAtItsTimeout) {
    SignalClock clock(signals_);
    auto start = clock.steady_now();
    EXPECT_FALSE(clock.wait(clock.wall_now() + 10s, 20ms));
    auto waited = clock.steady_now() - start;
    EXPECT_GE(waited, 20ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(SignalClockTest, APendingSignalEndsTheWaitAndIsTakenOnce) {
    SignalClock clock(signals_);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    auto start = clock.steady_now();
    EXPECT_TRUE(clock.wait(clock.wall_now() + 10s, 10s));
    EXPECT_LT(clock.steady_now() - start, 5s);
    // Taken: a second look finds none.
    EXPECT_FALSE(clock.wait(clock.wall_now() + 10s, 0s));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGUSR1));
}

}  // namespace
}  // namespace tarny
