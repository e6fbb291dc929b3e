// The text of /metrics: the server's counters in the Prometheus text exposition format,
// version 0.0.4. Built from values only, so a test gives it any values it likes.
#pragma once

#include "status/counters.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarny {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the text reports, read at one moment.
struct MetricsValues {
    std::string version;
    std::string arch;
    std::size_t connected_browsers = 0;
    CounterValues counters;
    std::optional<double> clock_margin_seconds;  // absent until a measurement gave a margin
};

// Every family with its HELP and TYPE lines, each name prefixed `tarny_` and carrying its unit;
// every labelled series present from the start, at zero.
std::string metrics_text(const MetricsValues& values);

// A label value as it stands between the format's double quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD (the format is UTF-8).
std::string escape_label_value(std::string_view value);

}  // namespace tarny
