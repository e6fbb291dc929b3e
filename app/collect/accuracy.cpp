#include "collect/accuracy.h"

#include "collect/ntp.h"
#include "collect/ntp_packet.h"
#include "collect/workers.h"
#include "core/duration_format.h"
#include "core/log.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/stores.h"

#include <atomic>
#include <memory>
#include <string>

namespace tarny {
namespace {

constexpr const char* kLabel = "f_http_get_accuracy()";
constexpr const char* kNoReply = "9901";
constexpr const char* kInvalidReply = "9902";

// Set while a measurement started by start_accuracy_measurement runs or waits for a worker.
std::atomic<bool> measuring{false};

// Holds the one measurement's place until the run that carries it is gone: ended, or dropped
// unstarted by a pool that has stopped.
struct MeasurementSlot {
    MeasurementSlot() = default;
    MeasurementSlot(const MeasurementSlot&) = delete;
    MeasurementSlot& operator=(const MeasurementSlot&) = delete;
    ~MeasurementSlot() { measuring = false; }
};

// Datagrams that failed the reply checks were skipped while the query waited for its reply:
// one line for the query, however many came.
void log_skipped(const std::string& asked, const ntp::QueryResult& result) {
    if (result.skipped == 0) return;
    logf("{} (notice) ntp.Query('{}') : skipped {} {} failing the reply checks, the first: {} \n",
         kLabel, escape_for_log(asked), result.skipped,
         result.skipped == 1 ? "datagram" : "datagrams", escape_for_log(result.first_skip_reason));
}

}  // namespace

std::int64_t margin_milliseconds(std::chrono::nanoseconds root_delay,
                                 std::chrono::nanoseconds root_dispersion) {
    return (root_delay.count() / 2 + root_dispersion.count()) / 1'000'000;
}

void f_http_get_accuracy(std::stop_token stop) {
    f_measure_accuracy(ntp::kQueryTimeout, stop);
}

bool start_accuracy_measurement(std::chrono::milliseconds query_timeout) {
    if (measuring.exchange(true)) return false;
    auto slot = std::make_shared<MeasurementSlot>();
    start_background(
        [slot, query_timeout](std::stop_token stop) { f_measure_accuracy(query_timeout, stop); });
    return true;
}

void f_measure_accuracy(std::chrono::milliseconds query_timeout, std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    // The measurement's outcome, noted as it stores its text: a margin, or (a code) a failure.
    auto finish = [started](std::optional<std::int64_t> margin) {
        f_record_accuracy_run(margin);
        count_collector_run(Collector::kAccuracy, !margin,
                            std::chrono::steady_clock::now() - started);
    };
    // Settings are written once at start-up, before any thread runs.
    const std::string primary = settings.ntp_host;
    const std::string fallback = settings.ntp_fallback_host;

    // Shutdown has begun once `stop` is stopped: the measurement ends without a trace.
    ntp::QueryResult result = ntp::query(primary, query_timeout, stop);
    if (stop.stop_requested()) return;
    log_skipped(primary, result);
    std::string asked = primary;
    if (!result && !fallback.empty()) {
        // Inside a container there is usually no time daemon; the host machine may have one.
        logf(
            "# {} (notice) NTP query found no daemon on {}, trying '{}' in case we are inside "
            "a Container ...\n",
            kLabel, escape_for_log(primary), escape_for_log(fallback));
        result = ntp::query(fallback, query_timeout, stop);
        if (stop.stop_requested()) return;
        log_skipped(fallback, result);
        asked = fallback;
    }
    if (!result) {
        logf("{} (warning) ntp.Query('{}') : {} \n", kLabel, escape_for_log(asked),
             escape_for_log(result.error));
        f_store_accuracy(kNoReply);
        finish(std::nullopt);
        return;
    }

    const ntp::Reply& reply = *result.reply;
    logf("{} Root Dispersion: {}\n", kLabel, format_duration(reply.root_dispersion));
    logf("{} Root Delay:      {}\n", kLabel, format_duration(reply.root_delay));
    const std::int64_t margin = margin_milliseconds(reply.root_delay, reply.root_dispersion);
    logf("{} Total Margin of Error: {} \n", kLabel, margin);

    if (auto reason = ntp::validate(reply)) {
        logf("{} Warning: Clock may not be reliable: {}\n", kLabel, *reason);
        f_store_accuracy(kInvalidReply);
        finish(std::nullopt);
        return;
    }
    std::string text = std::to_string(margin);
    logf("{} margin = {} \n", kLabel, text);
    f_store_accuracy(std::move(text));
    finish(margin);
}

}  // namespace tarny
