// The clock's error margin, measured by an NTP query to the machine's own time daemon.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarny {

// Queries NTP (the machine's time daemon, then the fallback host) once, to its end, and stores
// the clock's error margin in `global_accuracy`: the margin in whole milliseconds, "9901" when
// no host answered, "9902" when the reply failed the validity test.
void f_http_get_accuracy();

// The same with another limit per NTP exchange (the measurement above uses 5 seconds).
void f_measure_accuracy(std::chrono::milliseconds query_timeout);

// Root delay / 2 + root dispersion in whole milliseconds, each division truncating.
std::int64_t margin_milliseconds(std::chrono::nanoseconds root_delay,
                                 std::chrono::nanoseconds root_dispersion);

}  // namespace tarny
