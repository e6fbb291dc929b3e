// What /healthz and /metrics answer, read from the counters, the stores, the hub and the
// start-up values as any reader reads them: each copied under its own lock (the hub's only to
// count the browsers), then formatted with no lock held, so neither route holds up the clock.
#pragma once

#include "status/health.h"

#include <cstddef>
#include <string>

namespace tarny {

// The connection table's figures, from the server that keeps it.
struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t limit = 0;
};

HealthReport make_health_report();
std::string make_metrics_text(ConnectionCounts connections);

}  // namespace tarny
