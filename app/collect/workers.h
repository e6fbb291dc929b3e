// The worker pool that runs collector runs beside the main loop. Runs are never awaited and
// may overlap; at shutdown the pool asks running transfers to stop and waits for them.
#pragma once

#include <functional>

namespace tarny {

void start_workers();
// Posts `run` to the pool; runs started after the pool stopped are dropped.
void start_background(std::function<void()> run);
// Asks running collector runs to end early, without further output; starts no new ones.
void request_workers_stop();
// Asks running collector runs to end early and waits until every one has ended.
void stop_workers();
// True once shutdown began: long transfers poll it so the process can end promptly.
bool background_stop_requested();

}  // namespace tarny
