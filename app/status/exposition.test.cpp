/*
 * Checks the text of metrics_text() against values set by hand. Most tests start from
 * sample_values(), change the field they are about, and then look for whole lines in the text, so
 * a wrong label, value or number format fails the match. One test parses the whole text and checks
 * its structure instead, and another starts from default values to see what is there before
 * anything has happened. The small helpers at the top split the text into lines, count a line, or
 * cut out a run of lines whose order matters.
 */
#include "status/exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace tarny {
namespace {

// std::getline drops the line feeds, and the one that ends the text adds no empty last element. An
// empty line inside the text is kept, so the structure test can reject it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many lines of `text` are exactly `line`.
size_t count_of_line(const std::string& text, const std::string& line) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Tests expect exactly 1, which catches a
    // series written twice as well as one that is absent.
    for (const std::string& l : lines_of(text))
        n += l == line;
    return n;
}

// The lines of `text` from the one equal to `first` on, `count` of them.
std::vector<std::string> block(const std::string& text, const std::string& first, size_t count) {
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == first) {
            // The end is clamped to the text, so a block that runs past the last line comes back
            // shorter and fails the comparison instead of reading out of range.
            return {lines.begin() + i, lines.begin() + std::min(lines.size(), i + count)};
        }
    }
    // No line matched: the empty result differs from any block expected, so the test fails there.
    return {};
}

// Counts are per bucket, not cumulative, and one longer than the bounds: the last is for values
// above every bound.
HistogramValues histogram(std::vector<double> bounds, std::vector<std::uint64_t> counts,
                          double sum) {
    return {std::move(bounds), std::move(counts), sum};
}

// The moment `unix_ms` milliseconds after the epoch.
std::chrono::system_clock::time_point at(std::int64_t unix_ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
}

// Gives most figures a distinct value, so that two fields mixed up in the text show. The clock
// margin is left unset and one weather point has no success yet, which covers the absent cases. A
// test that needs other values changes its own copy.
MetricsValues sample_values() {
    MetricsValues values;
    values.version = "2.2.0";
    values.arch = "amd64";
    values.connected_browsers = 3;
    CounterValues& c = values.counters;
    // By position these are time, date, weather, accuracy, radar, platform and data_source, the
    // order in which the expected lines below name them.
    c.messages_sent = {120, 1, 30, 24, 6, 72, 48};
    c.browsers_dropped = {2, 0, 5, 1};
    c.runs_ok = {10, 0, 2, 9};
    c.runs_failed = {1, 0, 3, 4};
    // Each collector gets bounds with zero counts first; then index 2, radar, gets real ones, so
    // both an idle and a used histogram are in the text.
    for (auto& durations : c.run_durations)
        durations = histogram({0.1, 1}, {0, 0, 0}, 0);
    c.run_durations[2] = histogram({0.1, 1}, {3, 1, 1}, 4.25);
    c.time_message_lateness = histogram({0.0001, 0.001, 0.01}, {2, 1, 0, 1}, 1.5003);
    c.last_time_message = 1797000000;
    c.connections_refused = 11;
    values.revision = "0123456789ab";
    values.connections_open = 5;
    values.connection_limit = 4096;
    values.sources = {{"weather", "oak7_buiten", at(1797000000250)},
                      {"weather", "vorn_binnen", std::nullopt},
                      {"radar", "", at(1796999700500)}};
    // Set by position: CPU seconds, resident bytes, virtual bytes, open and maximum descriptors. 9
    // << 20 is 9437184 and 300 << 20 is 314572800, as the text must show them.
    values.process = {12.5, 9 << 20, 300 << 20, 17, 8192};
    values.process_start_time = at(1796990000125);
    return values;
}

TEST(ExpositionLabels, EscapeBackslashQuoteAndLineFeedOnly) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // The fifth row puts all three special characters side by side: backslash, quote and line feed
    // become six characters, and none of the added backslashes is escaped again.
    const Case cases[] = {
        {"2.2.0", "2.2.0"},
        {R"(a\b)", R"(a\\b)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"one\ntwo", R"(one\ntwo)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"tab\tand\rreturn stay", "tab\tand\rreturn stay"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        // the format is UTF-8: a stray byte becomes U+FFFD
        {"a\x80z", "a\xef\xbf\xbdz"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
}

TEST(Exposition, EveryFamilyHasHelpAndTypeOnceAndItsSamplesFollow) {
    const std::string text = metrics_text(sample_values());
    // The format asks for a line feed after the last line too.
    ASSERT_TRUE(text.ends_with("\n"));
    // tarny_clock_margin_seconds is not in this list because sample_values() sets no margin. A new
    // family has to be added here, as the whole map is compared at the end.
    const std::map<std::string, std::string> expected_types = {
        {"tarny_build_info", "gauge"},
        {"tarny_connected_browsers", "gauge"},
        {"tarny_messages_sent_total", "counter"},
        {"tarny_browsers_dropped_total", "counter"},
        {"tarny_collector_runs_total", "counter"},
        {"tarny_collector_run_duration_seconds", "histogram"},
        {"tarny_time_message_lateness_seconds", "histogram"},
        {"tarny_connections_open", "gauge"},
        {"tarny_connections_limit", "gauge"},
        {"tarny_connections_refused_total", "counter"},
        {"tarny_source_last_success_timestamp_seconds", "gauge"},
        {"tarny_last_time_message_timestamp_seconds", "gauge"},
        {"tarny_clock_margin_timestamp_seconds", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    std::map<std::string, std::string> types;
    std::string family, type;
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_FALSE(line.empty()) << i;
        if (line.starts_with("# HELP ")) {
            // "# HELP " is 7 characters long, so the name runs from there to the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            // The prefix, the name and the space after it take 8 + the name's length; anything
            // longer means that there is help text.
            EXPECT_GT(line.size(), 8 + family.size()) << "no help text: " << line;
            ASSERT_LT(i + 1, lines.size());
            std::istringstream type_line(lines[i + 1]);
            std::string hash, keyword, name;
            type_line >> hash >> keyword >> name >> type;
            EXPECT_EQ(hash + keyword, "#TYPE") << lines[i + 1];
            EXPECT_EQ(name, family);
            // emplace() reports false when the family is already in the map, which is how a second
            // HELP block for the same name is caught.
            EXPECT_TRUE(types.emplace(family, type).second) << "twice: " << family;
            // Steps over the TYPE line just checked. A TYPE line without a HELP line before it
            // would be read as a sample named "#" and fail below.
            ++i;
            continue;
        }
        ASSERT_FALSE(family.empty()) << "a sample before any family: " << line;
        // The name ends at the brace when there are labels and at the space when there are none.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        // A sample must belong to the family announced last. For a histogram the bare family name
        // is not allowed, only its three suffixed forms.
        std::set<std::string> allowed = {family};
        if (type == "histogram") {
            allowed = {family + "_bucket", family + "_sum", family + "_count"};
        }
        EXPECT_TRUE(allowed.contains(name)) << line << " under " << family;
    }
    // Comparing the maps whole catches a missing family, an unexpected one and a wrong type alike.
    EXPECT_EQ(types, expected_types);
    for (const auto& [name, t] : types) {
        EXPECT_TRUE(name.starts_with("tarny_") || name.starts_with("process_")) << name;
        // Holds in both directions: each counter ends in _total and nothing else does.
        EXPECT_EQ(name.ends_with("_total"), t == "counter") << name;
    }
}

TEST(Exposition, SeriesCarryTheirValuesAndLabels) {
    MetricsValues values = sample_values();
    // Puts a quote, a backslash and a line feed in the version to see that metrics_text() escapes
    // its labels. Unescaped, the line feed would break the sample in two and the first expected
    // line would not be found.
    values.version = "2.2.0 \"beta\"\\x\nnext";
    const std::string text = metrics_text(values);
    // Timestamps show the number format: 1797000000250 ms reads 1797000000.25, a whole second has
    // no decimal point, and a source without a success reads 0. The radar source has no point
    // label because its point is empty.
    for (
        const std::string line : {
            R"(tarny_build_info{version="2.2.0 \"beta\"\\x\nnext",arch="amd64",revision="0123456789ab"} 1)",
            "tarny_connected_browsers 3",
            "tarny_connections_open 5",
            "tarny_connections_limit 4096",
            "tarny_connections_refused_total 11",
            R"(tarny_source_last_success_timestamp_seconds{collector="weather",point="oak7_buiten"} 1797000000.25)",
            R"(tarny_source_last_success_timestamp_seconds{collector="weather",point="vorn_binnen"} 0)",
            R"(tarny_source_last_success_timestamp_seconds{collector="radar"} 1796999700.5)",
            "tarny_last_time_message_timestamp_seconds 1797000000",
            "tarny_clock_margin_timestamp_seconds 0",
            "process_cpu_seconds_total 12.5",
            "process_resident_memory_bytes 9437184",
            "process_virtual_memory_bytes 314572800",
            "process_open_fds 17",
            "process_max_fds 8192",
            "process_start_time_seconds 1796990000.125",
            R"(tarny_messages_sent_total{kind="time"} 120)",
            R"(tarny_messages_sent_total{kind="date"} 1)",
            R"(tarny_messages_sent_total{kind="weather"} 30)",
            R"(tarny_messages_sent_total{kind="accuracy"} 24)",
            R"(tarny_messages_sent_total{kind="radar"} 6)",
            R"(tarny_messages_sent_total{kind="platform"} 72)",
            R"(tarny_messages_sent_total{kind="data_source"} 48)",
            R"(tarny_browsers_dropped_total{reason="queue_bound"} 2)",
            R"(tarny_browsers_dropped_total{reason="write_limit"} 0)",
            R"(tarny_browsers_dropped_total{reason="idle_limit"} 5)",
            R"(tarny_browsers_dropped_total{reason="protocol_error"} 1)",
            R"(tarny_collector_runs_total{collector="weather",outcome="ok"} 10)",
            R"(tarny_collector_runs_total{collector="weather",outcome="failed"} 1)",
            R"(tarny_collector_runs_total{collector="weather_indirect",outcome="ok"} 0)",
            R"(tarny_collector_runs_total{collector="weather_indirect",outcome="failed"} 0)",
            R"(tarny_collector_runs_total{collector="radar",outcome="ok"} 2)",
            R"(tarny_collector_runs_total{collector="radar",outcome="failed"} 3)",
            R"(tarny_collector_runs_total{collector="accuracy",outcome="ok"} 9)",
            R"(tarny_collector_runs_total{collector="accuracy",outcome="failed"} 4)",
        }) {
        EXPECT_EQ(count_of_line(text, line), 1u) << line << "\n--- in ---\n" << text;
    }
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToInfinityThenSumAndCount) {
    const std::string text = metrics_text(sample_values());
    // The counts 2, 1, 0, 1 add up to 2, 3, 3, 4: the empty third bucket repeats the total before
    // it. Six lines are compared as a block because their order matters.
    EXPECT_EQ(block(text, R"(tarny_time_message_lateness_seconds_bucket{le="0.0001"} 2)", 6),
              (std::vector<std::string>{
                  R"(tarny_time_message_lateness_seconds_bucket{le="0.0001"} 2)",
                  R"(tarny_time_message_lateness_seconds_bucket{le="0.001"} 3)",
                  R"(tarny_time_message_lateness_seconds_bucket{le="0.01"} 3)",
                  R"(tarny_time_message_lateness_seconds_bucket{le="+Inf"} 4)",
                  "tarny_time_message_lateness_seconds_sum 1.5003",
                  "tarny_time_message_lateness_seconds_count 4",
              }))
        << text;
    // The collector label comes before le in the buckets and stands alone in _sum and _count.
    // Counts 3, 1, 1 give 3, 4, 5, and the bound 1.0 is written as 1.
    const std::string radar = R"(collector="radar")";
    EXPECT_EQ(
        block(text, "tarny_collector_run_duration_seconds_bucket{" + radar + R"(,le="0.1"} 3)", 5),
        (std::vector<std::string>{
            "tarny_collector_run_duration_seconds_bucket{" + radar + R"(,le="0.1"} 3)",
            "tarny_collector_run_duration_seconds_bucket{" + radar + R"(,le="1"} 4)",
            "tarny_collector_run_duration_seconds_bucket{" + radar + R"(,le="+Inf"} 5)",
            "tarny_collector_run_duration_seconds_sum{" + radar + "} 4.25",
            "tarny_collector_run_duration_seconds_count{" + radar + "} 5",
        }))
        << text;
    // every collector has its series, at zero before its first run
    EXPECT_EQ(
        count_of_line(
            text, R"(tarny_collector_run_duration_seconds_count{collector="weather_indirect"} 0)"),
        1u);
}

TEST(Exposition, TheClockMarginIsReportedOnlyWhenKnownWithTheTimeOfItsMeasurement) {
    MetricsValues values = sample_values();
    // The timestamp family does not contain this name, so finding nothing proves that the margin's
    // HELP, TYPE and sample lines are all absent.
    EXPECT_EQ(metrics_text(values).find("tarny_clock_margin_seconds"), std::string::npos);
    values.clock_margin = ClockMargin{0.012, at(1796999990500)};
    const std::string text = metrics_text(values);
    // Starting the block at the TYPE line also shows that the sample follows it directly.
    EXPECT_EQ(block(text, "# TYPE tarny_clock_margin_seconds gauge", 2),
              (std::vector<std::string>{"# TYPE tarny_clock_margin_seconds gauge",
                                        "tarny_clock_margin_seconds 0.012"}))
        << text;
    EXPECT_EQ(count_of_line(text, "tarny_clock_margin_timestamp_seconds 1796999990.5"), 1u) << text;
}

// A figure that could not be read is left out, not reported as zero; the revision likewise.
TEST(Exposition, WhatCouldNotBeReadIsLeftOut) {
    MetricsValues values = sample_values();
    values.revision.clear();
    // Leaves every process figure absent. process_start_time is a field of MetricsValues itself
    // and keeps its value, as the last check shows.
    values.process = {};
    const std::string text = metrics_text(values);
    // The search covers the whole text, so a HELP or TYPE line left behind without its sample
    // fails as well. "revision=" looks for the label in the build line.
    for (std::string_view family :
         {"process_cpu_seconds_total", "process_resident_memory_bytes",
          "process_virtual_memory_bytes", "process_open_fds", "process_max_fds", "revision="}) {
        EXPECT_EQ(text.find(family), std::string::npos) << family;
    }
    EXPECT_EQ(count_of_line(text, "process_start_time_seconds 1796990000.125"), 1u);
}

TEST(Exposition, EveryLabelledSeriesIsThereFromTheStart) {
    // Default values stand for a server that has counted nothing yet. Series that first appeared
    // with their first event would hide that event from a rate over time, so each must already be
    // there at 0.
    const std::string text = metrics_text(MetricsValues{});
    // The names come from the same arrays that metrics_text() loops over, so a new drop reason or
    // kind is covered here without a change.
    for (std::string_view reason : kDropReasonNames) {
        EXPECT_EQ(count_of_line(text, "tarny_browsers_dropped_total{reason=\"" +
                                          std::string(reason) + "\"} 0"),
                  1u)
            << reason;
    }
    for (std::string_view kind : kPushKindNames) {
        EXPECT_EQ(
            count_of_line(text, "tarny_messages_sent_total{kind=\"" + std::string(kind) + "\"} 0"),
            1u)
            << kind;
    }
}

}  // namespace
}  // namespace tarny
