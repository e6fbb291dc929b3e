#include "collect/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tarny {
namespace {

using namespace std::chrono_literals;

// Waits, as a transfer does, until `stop` is stopped or `limit` passes; true when it stopped.
bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, limit, [] { return false; });
    return stop.stop_requested();
}

TEST(Workers, ShutdownStopsTheTokenOfRunningRunsAndWaitsForThem) {
    start_workers();
    std::promise<void> started;
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> ended{false};
    start_background([&](std::stop_token stop) {
        started.set_value();
        saw_stop = wait_for_stop(stop, 10s);
        ended = true;
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

    request_workers_stop();
    std::atomic<bool> late_run_ran{false};
    start_background([&](std::stop_token) { late_run_ran = true; });
    stop_workers();

    EXPECT_TRUE(ended);  // stop_workers returned only after the run ended
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(late_run_ran);  // a run started once shutdown has begun is dropped
}

TEST(Workers, ARestartedPoolHandsOutATokenNotStopped) {
    start_workers();
    stop_workers();
    start_background([](std::stop_token) { ADD_FAILURE() << "a stopped pool ran a run"; });

    start_workers();
    std::promise<bool> stopped_at_start;
    start_background(
        [&](std::stop_token stop) { stopped_at_start.set_value(stop.stop_requested()); });
    auto answer = stopped_at_start.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    stop_workers();
}

}  // namespace
}  // namespace tarny
