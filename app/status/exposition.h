// The text of /metrics: the server's counters in the Prometheus text exposition format,
// version 0.0.4. Built from values only, so a test gives it any values it likes.
#pragma once

#include "status/counters.h"
#include "status/process_stats.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarny {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// How fresh one source is: the end of its last run that did not fail, if any since start-up.
// Weather points carry their slug as `point`; the other sources leave it empty.
struct SourceFreshness {
    std::string_view collector;
    std::string point;
    std::optional<std::chrono::system_clock::time_point> last_success;
};

struct ClockMargin {
    double seconds = 0;
    std::chrono::system_clock::time_point measured_at;
};

// What the text reports, read at one moment.
struct MetricsValues {
    std::string version;
    std::string arch;
    std::string revision;  // the source revision, empty when the build did not know it
    std::size_t connected_browsers = 0;
    std::size_t connections_open = 0;
    std::size_t connection_limit = 0;
    CounterValues counters;
    std::vector<SourceFreshness> sources;
    std::optional<ClockMargin> clock_margin;  // absent until a measurement gave a margin
    ProcessStats process;
    std::chrono::system_clock::time_point process_start_time;
};

// Every family with its HELP and TYPE lines, each name prefixed `tarny_` and carrying its unit;
// every labelled series present from the start, at zero; a moment that has not come yet is
// the timestamp 0. Then the standard `process_` families, those that could be read.
std::string metrics_text(const MetricsValues& values);

// A label value as it stands between the format's double quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD (the format is UTF-8).
std::string escape_label_value(std::string_view value);

}  // namespace tarny
