/*
 * Turns a MetricsValues snapshot into the text that a Prometheus server scrapes. metrics_text()
 * walks the snapshot in a fixed order and hands each figure to a Writer, which appends lines to
 * one string and gives it up at the end. A family's HELP and TYPE lines have to be written before
 * its samples, and the samples of one family stay together. Label values pass through
 * escape_label_value() before they reach the Writer, which writes labels as they come.
 */
#include "status/exposition.h"

#include "core/utf8.h"

#include <fmt/format.h>

namespace tarny {
namespace {

// Collects the text line by line. It does not check the order of calls: the caller writes family()
// first and then that family's samples, as single() does for a family of one.
class Writer {
  public:
    // The help text is written unescaped, so it must hold no line feed or backslash; the callers
    // pass literals.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }

    // One sample; `labels` is empty or a list of `name="escaped value"` pairs.
    template <class Value>
    void sample(std::string_view name, std::string_view labels, Value value) {
        if (labels.empty()) {
            out_ += fmt::format("{} {}\n", name, value);
        } else {
            // Doubled braces are fmt's way to write a literal brace: the name x with labels a="b"
            // and value 1 gives x{a="b"} 1.
            out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
        }
    }

    // A family of one sample without labels.
    template <class Value>
    void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
        family(name, type, help);
        sample(name, "", value);
    }

    // The cumulative buckets up to +Inf, then _sum and _count, of one histogram series.
    void histogram(std::string_view name, std::string_view labels, const HistogramValues& h) {
        // The le label comes after the series' own labels, so the comma belongs to the prefix;
        // without labels there must be no leading comma.
        const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
        // Counts missing from the values (a histogram never read) are zero.
        auto count = [&h](std::size_t i) { return i < h.counts.size() ? h.counts[i] : 0; };
        // The stored counts are per bucket, but the format wants each bucket to include all
        // smaller ones: counts 2, 1, 0, 1 are written as 2, 3, 3, 4.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < h.upper_bounds.size(); ++i) {
            cumulative += count(i);
            sample(fmt::format("{}_bucket", name),
                   fmt::format("{}le=\"{}\"", prefix, h.upper_bounds[i]), cumulative);
        }
        // The count after the last bound holds the values above every bound. If there are no
        // bounds at all, +Inf is the only bucket written.
        cumulative += count(h.upper_bounds.size());
        sample(fmt::format("{}_bucket", name), prefix + "le=\"+Inf\"", cumulative);
        sample(fmt::format("{}_sum", name), labels, h.sum);
        // The format requires _count to equal the +Inf bucket, so both are written from the same
        // running total.
        sample(fmt::format("{}_count", name), labels, cumulative);
    }

    // Moves the text out, so this is the last call on a Writer.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
    return fmt::format("{}=\"{}\"", name, escape_label_value(value));
}

// A moment as Unix seconds to the millisecond (which divides into the nearest double, so the
// text reads as the moment did); 0 for one that has not come.
double unix_seconds(std::optional<std::chrono::system_clock::time_point> moment) {
    if (!moment) return 0;
    using std::chrono::milliseconds;
    // The cast to milliseconds drops anything finer. 1797000000250 ms becomes 1797000000.25, which
    // fmt prints with no more digits than needed.
    return static_cast<double>(
               std::chrono::duration_cast<milliseconds>(moment->time_since_epoch()).count()) /
           1000;
}

// The standard families of Prometheus's client libraries, those whose figures could be read.
void write_process_families(Writer& w, const MetricsValues& values) {
    const ProcessStats& process = values.process;
    // Tests whether the figure is present, not whether it is non-zero: a figure that was read as 0
    // is still written. An absent one leaves out its HELP and TYPE lines too.
    auto if_read = [&w](std::string_view name, std::string_view type, std::string_view help,
                        const auto& figure) {
        if (figure) w.single(name, type, help, *figure);
    };
    if_read("process_cpu_seconds_total", "counter",
            "Total user and system CPU time spent in seconds.", process.cpu_seconds);
    if_read("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
    if_read("process_max_fds", "gauge", "Maximum number of open file descriptors.",
            process.max_fds);
    if_read("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
            process.virtual_bytes);
    if_read("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
            process.resident_bytes);
    w.single("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.",
             unix_seconds(values.process_start_time));
}

}  // namespace

std::string escape_label_value(std::string_view value) {
    std::string out;
    // No input byte yields less than one output byte, so the string grows past this only when
    // something is escaped or replaced.
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        // Bytes from 0x80 up belong to multi-byte sequences and are copied a whole sequence at a
        // time. The cast is needed because a plain char may be signed, and such bytes would then
        // compare as negative.
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t n = utf8_sequence_length(value.substr(i));
            // Only one byte is skipped on a bad sequence, so reading resumes at the very next byte
            // and a valid character after it is kept: a, 0x80, z gives a, U+FFFD, z.
            if (n == 0) {
                out += "\uFFFD";
                ++i;
            } else {
                out += value.substr(i, n);
                i += n;
            }
            continue;
        }
        // Only these three characters are escaped; others, such as tab and carriage return, go
        // through unchanged. An unescaped quote would end the label value early and a raw line
        // feed would split the sample.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

std::string metrics_text(const MetricsValues& values) {
    const CounterValues& counters = values.counters;
    Writer w;

    w.family("tarny_build_info", "gauge", "The running build: always 1, its facts as labels.");
    std::string build = label("version", values.version) + "," + label("arch", values.arch);
    // An unknown revision drops the whole label instead of writing an empty one.
    if (!values.revision.empty()) build.append(",").append(label("revision", values.revision));
    w.sample("tarny_build_info", build, 1);

    w.single("tarny_connected_browsers", "gauge", "Browsers connected over the WebSocket.",
             values.connected_browsers);

    w.single("tarny_connections_open", "gauge", "Connections open, HTTP and WebSocket together.",
             values.connections_open);
    w.single("tarny_connections_limit", "gauge",
             "Connections that may be open at once; past it new ones are refused.",
             values.connection_limit);
    w.single("tarny_connections_refused_total", "counter",
             "New connections closed at once because the limit was reached.",
             counters.connections_refused);

    w.family("tarny_messages_sent_total", "counter",
             "Messages written whole to browsers, by kind (the midnight time message with the "
             "date counts as date).");
    // The position in kPushKindNames is also the index into messages_sent, so the names must stay
    // in the order of the enumerators. A swap would still compile and report counts under the
    // wrong kind. The drop reasons and collectors below rely on the same match.
    for (std::size_t i = 0; i < kPushKindNames.size(); ++i) {
        w.sample("tarny_messages_sent_total", label("kind", kPushKindNames[i]),
                 counters.messages_sent[i]);
    }

    w.family("tarny_browsers_dropped_total", "counter",
             "Browser connections closed by the server, by the bound they passed.");
    for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
        w.sample("tarny_browsers_dropped_total", label("reason", kDropReasonNames[i]),
                 counters.browsers_dropped[i]);
    }

    w.family("tarny_collector_runs_total", "counter",
             "Collector runs that ended, by collector and outcome.");
    for (std::size_t i = 0; i < kCollectorNames.size(); ++i) {
        const std::string collector = label("collector", kCollectorNames[i]);
        // The outcome values are literals without special characters, so they are written already
        // quoted and skip label().
        w.sample("tarny_collector_runs_total", collector + ",outcome=\"ok\"", counters.runs_ok[i]);
        w.sample("tarny_collector_runs_total", collector + ",outcome=\"failed\"",
                 counters.runs_failed[i]);
    }

    w.family("tarny_collector_run_duration_seconds", "histogram",
             "How long collector runs took, by collector.");
    for (std::size_t i = 0; i < kCollectorNames.size(); ++i) {
        w.histogram("tarny_collector_run_duration_seconds", label("collector", kCollectorNames[i]),
                    counters.run_durations[i]);
    }

    w.family("tarny_source_last_success_timestamp_seconds", "gauge",
             "When each source's last run that did not fail ended, by collector and weather "
             "point; 0 while none has since start-up.");
    // The series come from the list of sources, not from kCollectorNames: with an empty list the
    // family has its HELP and TYPE lines and no samples.
    for (const SourceFreshness& source : values.sources) {
        std::string labels = label("collector", source.collector);
        if (!source.point.empty()) labels.append(",").append(label("point", source.point));
        w.sample("tarny_source_last_success_timestamp_seconds", labels,
                 unix_seconds(source.last_success));
    }

    w.family("tarny_time_message_lateness_seconds", "histogram",
             "How long after its whole second each time message was handed to the browsers' "
             "connections.");
    w.histogram("tarny_time_message_lateness_seconds", "", counters.time_message_lateness);

    w.single("tarny_last_time_message_timestamp_seconds", "gauge",
             "The whole second that the last time message carried; 0 before the first.",
             counters.last_time_message.value_or(0));

    // Without a measurement the family is left out, since a margin of 0 would read as a perfect
    // clock.
    if (values.clock_margin) {
        w.single("tarny_clock_margin_seconds", "gauge",
                 "The clock's error margin by the last NTP measurement that gave one.",
                 values.clock_margin->seconds);
    }
    // Written even when the margin itself is not. The margin's time is wrapped in an optional so
    // that both branches have a common type.
    w.single("tarny_clock_margin_timestamp_seconds", "gauge",
             "When the clock's error margin was measured; 0 before the first measurement that "
             "gave one.",
             unix_seconds(values.clock_margin ? std::optional(values.clock_margin->measured_at)
                                              : std::nullopt));

    write_process_families(w, values);
    return w.take();
}

}  // namespace tarny
