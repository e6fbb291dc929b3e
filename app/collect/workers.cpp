#include "collect/workers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>

namespace tarny {
namespace {

constexpr int kWorkerThreads = 4;

// Both guarded by pool_mutex. A stop source cannot be reset, so each start takes a new one.
std::mutex pool_mutex;
std::unique_ptr<boost::asio::thread_pool> pool;
std::stop_source stop_source;

}  // namespace

void start_workers() {
    std::lock_guard lock(pool_mutex);
    if (stop_source.stop_requested()) stop_source = std::stop_source();
    if (!pool) pool = std::make_unique<boost::asio::thread_pool>(kWorkerThreads);
}

void start_background(BackgroundRun run) {
    std::lock_guard lock(pool_mutex);
    if (!pool || stop_source.stop_requested()) return;
    boost::asio::post(*pool, [run = std::move(run), stop = stop_source.get_token()] { run(stop); });
}

void request_workers_stop() {
    std::lock_guard lock(pool_mutex);
    stop_source.request_stop();
}

void stop_workers() {
    std::unique_ptr<boost::asio::thread_pool> stopping;
    {
        std::lock_guard lock(pool_mutex);
        stop_source.request_stop();
        stopping = std::move(pool);
    }
    if (stopping) stopping->join();
}

}  // namespace tarny
