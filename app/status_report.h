// What /healthz and /metrics answer, read from the counters, the stores, the hub and the
// start-up values as any reader reads them: each copied under its own lock (the hub's only to
// count the browsers), then formatted with no lock held, so neither route holds up the clock.
#pragma once

#include "status/health.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarny {

HealthReport make_health_report();
std::string make_metrics_text();

// The margin in seconds of a stored accuracy text: its whole milliseconds, or nothing for the
// codes "9901" (no reply) and "9902" (an invalid reply) and for no measurement yet.
std::optional<double> clock_margin_seconds(std::string_view accuracy);

}  // namespace tarny
