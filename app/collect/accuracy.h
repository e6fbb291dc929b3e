// The clock's error margin, measured by an NTP query to the machine's own time daemon.
#pragma once

#include "collect/ntp.h"

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace tarny {

// Queries NTP (the machine's time daemon, then the fallback host unless the setting is empty)
// once, to its end, and stores the clock's error margin in `global_accuracy`: the margin in
// whole milliseconds, "9901" when no host answered, "9902" when the reply failed the validity
// test. Once `stop` is stopped the measurement ends at once, without another line and without
// storing anything.
void f_http_get_accuracy(std::stop_token stop = {});

// The same with another limit per NTP exchange (the measurement above uses 5 seconds).
void f_measure_accuracy(std::chrono::milliseconds query_timeout, std::stop_token stop = {});

// Starts a measurement on the worker pool, with the pool's stop token, unless one is still
// running: a measurement waits up to twice the query limit (name lookups included), and no
// caller may wait that long. True when it started one.
bool start_accuracy_measurement(std::chrono::milliseconds query_timeout = ntp::kQueryTimeout);

// Root delay / 2 + root dispersion in whole milliseconds, each division truncating.
std::int64_t margin_milliseconds(std::chrono::nanoseconds root_delay,
                                 std::chrono::nanoseconds root_dispersion);

}  // namespace tarny
