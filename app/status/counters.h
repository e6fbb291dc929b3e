// The process-wide counters behind /metrics and /healthz: lock-free atomics that the code
// where each event happens bumps (relaxed: each is a tally, ordered against nothing), and that
// a reader copies at any time without stopping anybody. They only grow, but for the two
// gauges of the last time message. Every layer may reach them; they reach nothing of ours.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarny {

// The kinds of message pushed to browsers, from a fixed set so that no outside text becomes a
// label. The midnight time message, which also carries the date, counts as `date`.
enum class PushKind { kTime, kDate, kWeather, kAccuracy, kRadar, kPlatform, kDataSource };
inline constexpr std::array<std::string_view, 7> kPushKindNames = {
    "time", "date", "weather", "accuracy", "radar", "platform", "data_source"};

// The kind of a pushed text, from its first member name; a name that is none of the fixed
// ones is a weather point's slug.
PushKind push_kind_of(std::string_view message);

// Why the server dropped a browser's connection.
enum class DropReason { kQueueBound, kWriteLimit, kIdleLimit, kProtocolError };
inline constexpr std::array<std::string_view, 4> kDropReasonNames = {
    "queue_bound", "write_limit", "idle_limit", "protocol_error"};

enum class Collector { kWeather, kWeatherIndirect, kRadar, kAccuracy };
inline constexpr std::array<std::string_view, 4> kCollectorNames = {"weather", "weather_indirect",
                                                                    "radar", "accuracy"};
constexpr std::string_view collector_name(Collector collector) {
    return kCollectorNames[static_cast<std::size_t>(collector)];
}

// A histogram's values at one moment: the upper bounds in seconds, the count of each bucket on
// its own (not cumulative) with one more at the end for what lies above every bound, and the
// sum of the observed values in seconds.
struct HistogramValues {
    std::vector<double> upper_bounds;
    std::vector<std::uint64_t> counts;
    double sum = 0;
};

// A histogram of durations over fixed buckets of atomics; `kBuckets` upper bounds in
// nanoseconds, ascending. A negative duration (the wall clock stepped back) counts as zero.
template <std::size_t kBuckets>
class Histogram {
  public:
    explicit constexpr Histogram(const std::array<std::int64_t, kBuckets>& upper_bounds)
        : bounds_(upper_bounds) {}

    void observe(std::chrono::nanoseconds value) {
        const std::int64_t ns = value.count() < 0 ? 0 : value.count();
        std::size_t bucket = 0;
        while (bucket < kBuckets && ns > bounds_[bucket])
            ++bucket;
        counts_[bucket].fetch_add(1, std::memory_order_relaxed);
        sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
    }

    HistogramValues read() const {
        HistogramValues values;
        for (std::int64_t bound : bounds_)
            values.upper_bounds.push_back(static_cast<double>(bound) / 1e9);
        for (const auto& count : counts_)
            values.counts.push_back(count.load(std::memory_order_relaxed));
        values.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
        return values;
    }

  private:
    std::array<std::int64_t, kBuckets> bounds_;
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> counts_{};
    std::atomic<std::uint64_t> sum_ns_{0};
};

// Every counter at one moment, as plain values.
struct CounterValues {
    std::array<std::uint64_t, kPushKindNames.size()> messages_sent{};
    std::array<std::uint64_t, kDropReasonNames.size()> browsers_dropped{};
    std::array<std::uint64_t, kCollectorNames.size()> runs_ok{};
    std::array<std::uint64_t, kCollectorNames.size()> runs_failed{};
    std::array<HistogramValues, kCollectorNames.size()> run_durations;
    HistogramValues time_message_lateness;
    // The whole second that the last time message carried, and when (on the steady clock) it
    // was handed to the browsers' connections; empty until the first.
    std::optional<std::int64_t> last_time_message;
    std::optional<std::chrono::steady_clock::time_point> last_time_message_sent;
    // Connections closed at once because the connection table was full.
    std::uint64_t connections_refused = 0;
};

// One message of `kind` written whole to a browser.
void count_message_sent(PushKind kind);
// A browser's connection closed by the server for `reason`.
void count_browser_dropped(DropReason reason);
// One collector run that ended (not one stopped at shutdown), how it went and how long it took.
void count_collector_run(Collector collector, bool failed, std::chrono::nanoseconds duration);
// The time message of `second` (Unix seconds) handed to every connection `lateness` after its
// whole second began, at `sent` on the steady clock.
void note_time_message(std::int64_t second, std::chrono::nanoseconds lateness,
                       std::chrono::steady_clock::time_point sent);

// A new connection closed at once: every slot of the connection table was taken.
void count_connection_refused();

CounterValues read_counters();

// When this process began, on the steady clock and on the wall clock (both taken as the
// program's statics start).
std::chrono::steady_clock::time_point process_started();
std::chrono::system_clock::time_point process_start_time();

}  // namespace tarny
