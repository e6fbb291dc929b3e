// The worker pool that runs collector runs beside the main loop. Runs are never awaited and
// may overlap; at shutdown the pool stops the token it handed to every run and waits for them.
#pragma once

#include <functional>
#include <stop_token>

namespace tarny {

// A collector run; `stop` turns stopped once shutdown has begun, and the run then ends early
// without further output.
using BackgroundRun = std::function<void(std::stop_token stop)>;

// Starts the pool, with a fresh stop token for the runs to come.
void start_workers();
// Posts `run` to the pool with the pool's stop token; runs started after the pool stopped
// are dropped.
void start_background(BackgroundRun run);
// Stops the token of the running collector runs; starts no new ones.
void request_workers_stop();
// Stops the token of the running collector runs and waits until every one has ended.
void stop_workers();

}  // namespace tarny
