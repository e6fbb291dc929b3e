/*
 * Runs make_health_report and make_metrics_text over the real process-wide stores. The fixture
 * puts stores and weather points into a known state around each test, because they are globals
 * that would otherwise carry over. Tests call the store and record functions, then read JSON
 * members or pick single samples out of the metrics text. Times come from the real clock, so they
 * are checked with a tolerance or against one another.
 */
#include "status_report.h"

#include "store/start_up_values.h"
#include "store/stores.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tarny {
namespace {

// Two points are configured so that one can have data while the other has none.
class StatusReport : public testing::Test {
  protected:
    void SetUp() override {
        reset_stores();
        platform_version = "2.2.0";
        platform_arch = "amd64";
        global_weather_points = {{"oak7_buiten", "open_meteo_com", {"52.1", "5.1"}, {}},
                                 {"oak7_binnen", "tarny", {"52.1", "5.1"}, "S-1"}};
    }
    void TearDown() override {
        global_weather_points.clear();
        reset_stores();
    }
};

// The line of `name` (its labels included) in `text`, without its value; empty when absent.
std::string sample_value(const std::string& text, const std::string& name) {
    // The newline before and the space after tie the match to a complete sample name with its
    // labels, so neither a longer name nor a comment line mentioning it is taken. For
    // "\ntarny_connections_open 7\n" the result is "7"; the 2 skips that newline and space.
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    const std::size_t begin = at + name.size() + 2;
    return text.substr(begin, text.find('\n', begin) - begin);
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The reports read the stores' times and the collectors' outcomes, for the configured slugs
// only, and the measured margin.
TEST_F(StatusReport, ReportsWhatTheStoresAndCollectorsNoted) {
    // Each source gets a different history: one point stored and succeeded, the other only failed,
    // and the radar failed with nothing stored. A slug outside the configuration is stored to show
    // that it stays out of both reports.
    f_store_weather("oak7_buiten", make_weather_text("{}"));
    f_record_weather_run("oak7_buiten", false);
    f_record_weather_run("oak7_binnen", true);
    f_store_weather("not_configured", make_weather_text("{}"));
    f_record_radar_run(true);
    // Storing sets only the stored time; recording the run sets the last success and the margin.
    // Both calls are needed for the accuracy checks below.
    f_store_accuracy("25");
    f_record_accuracy_run(25);

    boost::json::value health = boost::json::parse(make_health_report().document);
    const boost::json::object& sources = health.at("sources").as_object();
    const boost::json::object& weather = sources.at("weather").as_object();
    ASSERT_EQ(weather.size(), 2u);
    const boost::json::object& buiten = weather.at("oak7_buiten").as_object();
    // A second may pass between storing and reporting, so 0 and 1 are both accepted.
    EXPECT_LE(buiten.at("age_seconds").as_int64(), 1);
    EXPECT_FALSE(buiten.at("last_run_failed").as_bool());
    EXPECT_TRUE(weather.at("oak7_binnen").at("age_seconds").is_null());
    EXPECT_TRUE(weather.at("oak7_binnen").at("last_run_failed").as_bool());
    EXPECT_TRUE(sources.at("radar").at("age_seconds").is_null());
    EXPECT_TRUE(sources.at("radar").at("last_run_failed").as_bool());
    EXPECT_FALSE(sources.at("accuracy").at("age_seconds").is_null());
    EXPECT_EQ(health.at("version").as_string(), "2.2.0");

    const std::string metrics = make_metrics_text({7, 4096});
    // The searched text stops before the closing brace, leaving room for further labels after the
    // architecture.
    EXPECT_NE(metrics.find(R"(tarny_build_info{version="2.2.0",arch="amd64")"), std::string::npos);
    // The recorded 25 ms are reported in seconds.
    EXPECT_EQ(sample_value(metrics, "tarny_clock_margin_seconds"), "0.025") << metrics;
    EXPECT_EQ(sample_value(metrics, "tarny_connections_open"), "7");
    EXPECT_EQ(sample_value(metrics, "tarny_connections_limit"), "4096");
    // Fresh sources carry the moment of their last good run; the others 0, and a slug that
    // is not configured is not reported.
    const char* kFreshness = "tarny_source_last_success_timestamp_seconds";
    for (const std::string fresh :
         {R"({collector="weather",point="oak7_buiten"})", R"({collector="accuracy"})"}) {
        const std::string value = sample_value(metrics, kFreshness + fresh);
        ASSERT_FALSE(value.empty()) << fresh << "\n" << metrics;
        EXPECT_NEAR(std::stod(value), unix_now(), 5) << fresh;
    }
    EXPECT_EQ(
        sample_value(metrics,
                     kFreshness + std::string(R"({collector="weather",point="oak7_binnen"})")),
        "0");
    EXPECT_EQ(sample_value(metrics, kFreshness + std::string(R"({collector="radar"})")), "0");
    EXPECT_EQ(metrics.find("not_configured"), std::string::npos);
    // The margin's timestamp is the accuracy source's last success, so the two samples must read
    // exactly alike.
    EXPECT_EQ(sample_value(metrics, "tarny_clock_margin_timestamp_seconds"),
              sample_value(metrics, kFreshness + std::string(R"({collector="accuracy"})")));
}

// A failed measurement leaves the margin known as it was, with the time it was measured.
TEST_F(StatusReport, TheClockMarginOutlivesAFailedMeasurement) {
    // Before any measurement the margin has no sample at all, while its timestamp is present as 0.
    EXPECT_EQ(sample_value(make_metrics_text({}), "tarny_clock_margin_seconds"), "");
    EXPECT_EQ(sample_value(make_metrics_text({}), "tarny_clock_margin_timestamp_seconds"), "0");

    f_store_accuracy("12");
    f_record_accuracy_run(12);
    const std::string measured = make_metrics_text({});
    // The failed run still stores a text, which moves the stored time, but it records no margin.
    // The earlier 12 ms and their timestamp must therefore survive.
    f_store_accuracy("9901");
    f_record_accuracy_run(std::nullopt);
    const std::string after_failure = make_metrics_text({});
    EXPECT_EQ(sample_value(after_failure, "tarny_clock_margin_seconds"), "0.012");
    EXPECT_EQ(sample_value(after_failure, "tarny_clock_margin_timestamp_seconds"),
              sample_value(measured, "tarny_clock_margin_timestamp_seconds"));
    // Rules out that the two timestamps above agree merely because both are 0.
    EXPECT_NE(sample_value(after_failure, "tarny_clock_margin_timestamp_seconds"), "0");
}

// A server that copies another's snapshot refreshes its points with the indirect collector.
TEST_F(StatusReport, IndirectModeNamesTheIndirectCollector) {
    const std::string mode = std::exchange(external_data_method, "indirect");
    const std::string metrics = make_metrics_text({});
    // The mode is a global that the fixture does not reset, so it is put back before the
    // expectations run.
    external_data_method = mode;
    EXPECT_NE(
        metrics.find(
            R"(tarny_source_last_success_timestamp_seconds{collector="weather_indirect",point="oak7_binnen"} 0)"),
        std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find(R"({collector="weather",point=)"), std::string::npos);
}

TEST_F(StatusReport, ResettingTheStoresForgetsTheSources) {
    // A stored value and a failed run are both set up, so that the reset has something to clear in
    // each field.
    f_store_buienradar("data:image/png;base64,AAAA");
    f_record_radar_run(true);
    reset_stores();
    const SourceStates states = f_copy_source_states();
    EXPECT_TRUE(states.weather.empty());
    EXPECT_FALSE(states.radar.last_run_failed);
    // reset_stores itself stores the empty values back; they count as no value stored
    EXPECT_FALSE(states.radar.stored_at);
    EXPECT_FALSE(states.accuracy.stored_at);
}

}  // namespace
}  // namespace tarny
