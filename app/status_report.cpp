#include "status_report.h"

#include "push/hub.h"
#include "status/counters.h"
#include "status/exposition.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <algorithm>

namespace tarny {
namespace {

SourceHealth source_health(const SourceState& state) {
    return {state.stored_at, state.last_run_failed};
}

}  // namespace

std::optional<double> clock_margin_seconds(std::string_view accuracy) {
    if (accuracy.empty() || accuracy.size() > 15 || accuracy == "9901" || accuracy == "9902") {
        return std::nullopt;
    }
    if (!std::all_of(accuracy.begin(), accuracy.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<double>(std::stoll(std::string(accuracy))) / 1000;
}

HealthReport make_health_report() {
    const CounterValues counters = read_counters();
    const SourceStates sources = f_copy_source_states();
    HealthValues values;
    values.version = platform_version;
    values.steady_now = std::chrono::steady_clock::now();
    values.wall_now = std::chrono::system_clock::now();
    values.uptime = values.steady_now - process_started();
    values.connected_browsers = hub.client_count();
    values.last_time_message = counters.last_time_message;
    values.last_time_message_sent = counters.last_time_message_sent;
    for (const weather_point& point : global_weather_points) {
        auto it = sources.weather.find(point.slug);
        values.weather.emplace_back(
            point.slug, it == sources.weather.end() ? SourceHealth{} : source_health(it->second));
    }
    values.radar = source_health(sources.radar);
    values.accuracy = source_health(sources.accuracy);
    return health_report(values);
}

std::string make_metrics_text() {
    MetricsValues values;
    values.version = platform_version;
    values.arch = platform_arch;
    values.connected_browsers = hub.client_count();
    values.counters = read_counters();
    values.clock_margin_seconds = clock_margin_seconds(f_copy_accuracy());
    return metrics_text(values);
}

}  // namespace tarny
