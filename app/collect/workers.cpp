#include "collect/workers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace tarny {
namespace {

constexpr int kWorkerThreads = 4;

std::mutex pool_mutex;
std::unique_ptr<boost::asio::thread_pool> pool;
std::atomic<bool> stop_requested{false};

}  // namespace

void start_workers() {
    std::lock_guard lock(pool_mutex);
    stop_requested = false;
    if (!pool) pool = std::make_unique<boost::asio::thread_pool>(kWorkerThreads);
}

void start_background(std::function<void()> run) {
    std::lock_guard lock(pool_mutex);
    if (!pool || stop_requested) return;
    boost::asio::post(*pool, std::move(run));
}

void request_workers_stop() {
    stop_requested = true;
}

void stop_workers() {
    std::unique_ptr<boost::asio::thread_pool> stopping;
    {
        std::lock_guard lock(pool_mutex);
        stop_requested = true;
        stopping = std::move(pool);
    }
    if (stopping) stopping->join();
}

bool background_stop_requested() {
    return stop_requested.load(std::memory_order_relaxed);
}

}  // namespace tarny
