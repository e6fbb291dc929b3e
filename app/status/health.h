// The document of /healthz: whether the clock is ticking, and how each source's collection
// goes. Built from values only, with the moment "now" among them, so a test sets the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarny {

// The server is healthy while its main loop sent a time message at most this long ago.
inline constexpr std::chrono::seconds kTimeMessageMaxAge{3};

// One source as the health document shows it.
struct SourceHealth {
    std::optional<std::chrono::system_clock::time_point> stored_at;  // empty: never stored
    bool last_run_failed = false;
};

// What the document reports, read at one moment.
struct HealthValues {
    std::string version;
    std::chrono::steady_clock::duration uptime{};
    std::size_t connected_browsers = 0;
    std::optional<std::int64_t> last_time_message;  // the whole second it carried
    std::optional<std::chrono::steady_clock::time_point> last_time_message_sent;
    std::chrono::steady_clock::time_point steady_now;           // for the time message's age
    std::chrono::system_clock::time_point wall_now;             // for the sources' ages
    std::vector<std::pair<std::string, SourceHealth>> weather;  // by slug, configured order
    SourceHealth radar;
    SourceHealth accuracy;
};

struct HealthReport {
    bool healthy = false;  // answered with 200, else 503
    std::string document;  // JSON
};

// The document, compact: `healthy`, `problem` (null, or why the server is not healthy),
// `version`, `uptime_seconds`, `connected_browsers`, `last_time_message` (the Unix second the
// last time message carried, null before the first) and `sources`: `weather` (an object by
// slug, each slug once), `radar` and `accuracy`, each with `age_seconds` (whole seconds since
// its last stored value, null when none was stored) and `last_run_failed`.
HealthReport health_report(const HealthValues& values);

}  // namespace tarny
