/*
 * Turns a HealthValues snapshot into a verdict and a compact JSON text, appended piece by piece to
 * one string. health_report settles the problem text first, because the verdict is simply whether
 * that text is empty, and then writes the members in a fixed order, with append_source producing
 * each source's object. No clock is read here: ages are differences between moments in the
 * snapshot, on the steady clock for the time message and on the wall clock for the sources.
 */
#include "status/health.h"

#include "core/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace tarny {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

void append_source(std::string& out, const SourceHealth& source,
                   std::chrono::system_clock::time_point now) {
    out += R"({"age_seconds":)";
    if (source.stored_at) {
        // A wall clock stepped back shows a value stored "later" as just stored.
        out += fmt::format("{}", std::max<std::int64_t>(
                                     0, duration_cast<seconds>(now - *source.stored_at).count()));
    } else {
        out += "null";
    }
    out += R"(,"last_run_failed":)";
    out += source.last_run_failed ? "true" : "false";
    out += "}";
}

}  // namespace

HealthReport health_report(const HealthValues& values) {
    HealthReport report;
    std::string problem;
    if (!values.last_time_message_sent) {
        problem = "no time message sent yet";
    } else if (auto age = values.steady_now - *values.last_time_message_sent;
               age > kTimeMessageMaxAge) {
        // The limit is compared at the clock's full resolution and only the text is rounded, so an
        // age of 3.001 s is unhealthy yet reads "3.0 s ago".
        problem = fmt::format("last time message {:.1f} s ago", duration<double>(age).count());
    }
    report.healthy = problem.empty();

    std::string& out = report.document;
    out += R"({"healthy":)";
    out += report.healthy ? "true" : "false";
    out += R"(,"problem":)";
    if (report.healthy) {
        out += "null";
    } else {
        append_json_string(out, problem);
    }
    out += R"(,"version":)";
    append_json_string(out, values.version);
    out += fmt::format(R"(,"uptime_seconds":{},"connected_browsers":{},"last_time_message":)",
                       duration_cast<seconds>(values.uptime).count(), values.connected_browsers);
    out += values.last_time_message ? fmt::format("{}", *values.last_time_message) : "null";

    out += R"(,"sources":{"weather":{)";
    std::set<std::string_view> written;
    for (const auto& [slug, source] : values.weather) {
        if (!written.insert(slug).second) continue;  // a slug configured twice is one source
        // The slug just inserted is already counted, so a size of 1 marks the first member.
        // Skipped duplicates leave the size alone and add no stray comma.
        if (written.size() > 1) out += ",";
        append_json_string(out, slug);
        out += ":";
        append_source(out, source, values.wall_now);
    }
    out += R"(},"radar":)";
    append_source(out, values.radar, values.wall_now);
    out += R"(,"accuracy":)";
    append_source(out, values.accuracy, values.wall_now);
    out += "}}";
    return report;
}

}  // namespace tarny
