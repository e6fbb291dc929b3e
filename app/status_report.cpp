/*
 * Gathers the current counters, source states, hub count and start-up values into plain structs
 * and hands them to health_report or metrics_text for formatting. Both reports walk the configured
 * weather points and look each slug up in a copy of the source states. A stored slug that is not
 * configured is therefore left out, while a configured one without any state still appears, with
 * empty values.
 */
#include "status_report.h"

#include "push/hub.h"
#include "startup/platform.h"
#include "status/counters.h"
#include "status/exposition.h"
#include "status/process_stats.h"
#include "store/start_up_values.h"
#include "store/stores.h"

namespace tarny {
namespace {

SourceHealth source_health(const SourceState& state) {
    return {state.stored_at, state.last_run_failed};
}

}  // namespace

HealthReport make_health_report() {
    const CounterValues counters = read_counters();
    const SourceStates sources = f_copy_source_states();
    HealthValues values;
    values.version = platform_version;
    // Read after the counters and states were copied, so a moment already noted in them on this
    // steady clock is not later than it. Uptime and message age share this one reading.
    values.steady_now = std::chrono::steady_clock::now();
    values.wall_now = std::chrono::system_clock::now();
    values.uptime = values.steady_now - process_started();
    values.connected_browsers = hub.client_count();
    values.last_time_message = counters.last_time_message;
    values.last_time_message_sent = counters.last_time_message_sent;
    for (const weather_point& point : global_weather_points) {
        auto it = sources.weather.find(point.slug);
        // A slug without a state has neither stored nor run yet, which the default SourceHealth
        // expresses: no age and no failed run.
        values.weather.emplace_back(
            point.slug, it == sources.weather.end() ? SourceHealth{} : source_health(it->second));
    }
    values.radar = source_health(sources.radar);
    values.accuracy = source_health(sources.accuracy);
    return health_report(values);
}

std::string make_metrics_text(ConnectionCounts connections) {
    const SourceStates states = f_copy_source_states();
    MetricsValues values;
    values.version = platform_version;
    values.arch = platform_arch;
    values.revision = source_revision();
    values.connected_browsers = hub.client_count();
    values.connections_open = connections.open;
    values.connection_limit = connections.limit;
    values.counters = read_counters();
    // Weather points are refreshed by whichever of the two weather collectors this mode runs.
    const std::string_view weather_collector = collector_name(
        external_data_method == "indirect" ? Collector::kWeatherIndirect : Collector::kWeather);
    for (const weather_point& point : global_weather_points) {
        auto it = states.weather.find(point.slug);
        // Metrics take the last good run, whereas the health report takes the last stored value.
        // The two can differ, since a value may be stored without a successful run being recorded.
        values.sources.push_back(
            {weather_collector, point.slug,
             it == states.weather.end() ? std::nullopt : it->second.last_success});
    }
    values.sources.push_back({collector_name(Collector::kRadar), "", states.radar.last_success});
    values.sources.push_back(
        {collector_name(Collector::kAccuracy), "", states.accuracy.last_success});
    // A successful accuracy run sets both values in one locked change, so this copy pairs the
    // margin with the moment it was measured. A margin of 12 ms becomes 0.012 s.
    if (states.clock_margin_ms && states.accuracy.last_success) {
        values.clock_margin = ClockMargin{static_cast<double>(*states.clock_margin_ms) / 1000,
                                          *states.accuracy.last_success};
    }
    values.process = read_process_stats();
    values.process_start_time = process_start_time();
    return metrics_text(values);
}

}  // namespace tarny
