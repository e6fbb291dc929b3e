#include "status_report.h"

#include "store/start_up_values.h"
#include "store/stores.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tarny {
namespace {

TEST(ClockMargin, OnlyAStoredMarginIsOne) {
    struct Case {
        std::string accuracy;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"12", 0.012},          {"0", 0.0},
        {"1500", 1.5},          {"9900", 9.9},
        {"9903", 9.903},        {"9901", std::nullopt},
        {"9902", std::nullopt}, {"", std::nullopt},
        {"-5", std::nullopt},   {"12ms", std::nullopt},
        {" 12", std::nullopt},  {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clock_margin_seconds(c.accuracy), c.seconds) << c.accuracy;
}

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

// The reports read the stores' times and the collectors' outcomes, for the configured slugs
// only, and the stored margin.
TEST_F(StatusReport, ReportsWhatTheStoresAndCollectorsNoted) {
    f_store_weather("oak7_buiten", make_weather_text("{}"));
    f_record_weather_run("oak7_buiten", false);
    f_record_weather_run("oak7_binnen", true);
    f_store_weather("not_configured", make_weather_text("{}"));
    f_record_radar_run(true);
    f_store_accuracy("25");
    f_record_accuracy_run(false);

    boost::json::value health = boost::json::parse(make_health_report().document);
    const boost::json::object& sources = health.at("sources").as_object();
    const boost::json::object& weather = sources.at("weather").as_object();
    ASSERT_EQ(weather.size(), 2u);
    const boost::json::object& buiten = weather.at("oak7_buiten").as_object();
    EXPECT_LE(buiten.at("age_seconds").as_int64(), 1);
    EXPECT_FALSE(buiten.at("last_run_failed").as_bool());
    EXPECT_TRUE(weather.at("oak7_binnen").at("age_seconds").is_null());
    EXPECT_TRUE(weather.at("oak7_binnen").at("last_run_failed").as_bool());
    EXPECT_TRUE(sources.at("radar").at("age_seconds").is_null());
    EXPECT_TRUE(sources.at("radar").at("last_run_failed").as_bool());
    EXPECT_FALSE(sources.at("accuracy").at("age_seconds").is_null());
    EXPECT_EQ(health.at("version").as_string(), "2.2.0");

    const std::string metrics = make_metrics_text();
    EXPECT_NE(metrics.find("\ntarny_clock_margin_seconds 0.025\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(R"(tarny_build_info{version="2.2.0",arch="amd64"} 1)"),
              std::string::npos);

    f_store_accuracy("9901");  // no reply: the margin is unknown again
    EXPECT_EQ(make_metrics_text().find("tarny_clock_margin_seconds"), std::string::npos);
}

TEST_F(StatusReport, ResettingTheStoresForgetsTheSources) {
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
