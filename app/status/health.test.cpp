/*
 * Checks health_report against hand-built values, so no result depends on when the tests run.
 * running_server gives a base without a time message or sources, each test adds what it needs, and
 * parsed makes sure the text is a JSON object before members are looked up. One test walks the age
 * limit, one compares the whole text, and one reads the document of a server with nothing
 * collected.
 */
#include "status/health.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// A server up for an hour with two browsers, at a fixed moment of both clocks.
HealthValues running_server() {
    // last_time_message_sent stays empty here, so this server counts as unhealthy until a test
    // sets it.
    HealthValues values;
    values.version = "2.2.0";
    // The extra 900 ms shows that uptime is cut to whole seconds: 3600 is expected, where rounding
    // would give 3601.
    values.uptime = 3600s + 900ms;
    values.connected_browsers = 2;
    values.steady_now = steady_clock::time_point(100'000s);
    values.wall_now = system_clock::time_point(1'700'000'000s) + 400ms;
    return values;
}

boost::json::object parsed(const HealthReport& report) {
    // With an error code a parse failure is recorded together with the offending text instead of
    // being thrown. The caller then gets an empty object, on which at() throws and ends that test.
    boost::system::error_code ec;
    boost::json::value document = boost::json::parse(report.document, ec);
    EXPECT_FALSE(ec) << report.document;
    EXPECT_TRUE(document.is_object()) << report.document;
    return document.is_object() ? document.get_object() : boost::json::object();
}

TEST(HealthReport, HealthyOnlyWhileTheLastTimeMessageIsAtMostThreeSecondsOld) {
    struct Case {
        std::optional<steady_clock::duration> age;  // none: no time message yet
        bool healthy;
        std::string problem;
    };
    // The cases close in on the limit from both sides: exactly 3 s still passes because the
    // comparison is strict, and one millisecond more fails although its text rounds to 3.0.
    const Case cases[] = {
        {std::nullopt, false, "no time message sent yet"},
        {0s, true, ""},
        {999ms, true, ""},
        {2900ms, true, ""},
        {3s, true, ""},
        {3s + 1ms, false, "last time message 3.0 s ago"},
        {3100ms, false, "last time message 3.1 s ago"},
        {7s, false, "last time message 7.0 s ago"},
        {90min, false, "last time message 5400.0 s ago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem.empty() ? "healthy" : c.problem);
        HealthValues values = running_server();
        // Without an age both optionals stay empty, which is the state before the first time
        // message.
        if (c.age) {
            values.last_time_message = 1'700'000'000;
            values.last_time_message_sent = values.steady_now - *c.age;
        }
        const HealthReport report = health_report(values);
        EXPECT_EQ(report.healthy, c.healthy);
        const boost::json::object document = parsed(report);
        EXPECT_EQ(document.at("healthy").as_bool(), c.healthy);
        if (c.healthy) {
            EXPECT_TRUE(document.at("problem").is_null());
        } else {
            EXPECT_EQ(document.at("problem").as_string(), c.problem);
        }
        if (c.age) {
            EXPECT_EQ(document.at("last_time_message").as_int64(), 1'700'000'000);
        } else {
            EXPECT_TRUE(document.at("last_time_message").is_null());
        }
    }
}

TEST(HealthReport, CarriesTheServersFactsAndEachSourceOnce) {
    HealthValues values = running_server();
    values.last_time_message = 1'700'000'000;
    values.last_time_message_sent = values.steady_now - 400ms;
    // The first entry is 61.5 s old and is written as 61. The later entry with the same slug would
    // give 5 and a failed run, so the expected text shows which one won. The last slug needs JSON
    // escaping as a key.
    values.weather = {
        {"oak7_buiten", {values.wall_now - 61s - 500ms, false}},
        {"oak7_binnen", {std::nullopt, true}},
        {"oak7_buiten", {values.wall_now - 5s, true}},  // configured twice: the first counts
        {"say \"hi\"\n", {values.wall_now, false}},
    };
    values.radar = {values.wall_now - 300s, true};
    // stored "after" now: the wall clock stepped back since
    values.accuracy = {values.wall_now + 2s, false};

    const HealthReport report = health_report(values);
    EXPECT_TRUE(report.healthy);
    // Comparing the text itself also pins the member order and the absence of spaces, which a
    // parsed document would not reveal.
    EXPECT_EQ(report.document,
              R"({"healthy":true,"problem":null,"version":"2.2.0","uptime_seconds":3600,)"
              R"("connected_browsers":2,"last_time_message":1700000000,"sources":{"weather":{)"
              R"("oak7_buiten":{"age_seconds":61,"last_run_failed":false},)"
              R"("oak7_binnen":{"age_seconds":null,"last_run_failed":true},)"
              R"("say \"hi\"\n":{"age_seconds":0,"last_run_failed":false}},)"
              R"("radar":{"age_seconds":300,"last_run_failed":true},)"
              R"("accuracy":{"age_seconds":0,"last_run_failed":false}}})");
    parsed(report);
}

TEST(HealthReport, AServerWithoutSourcesIsStillOneValidDocument) {
    const HealthReport report = health_report(running_server());
    EXPECT_FALSE(report.healthy);
    const boost::json::object document = parsed(report);
    EXPECT_EQ(boost::json::serialize(document.at("sources")),
              R"({"weather":{},"radar":{"age_seconds":null,"last_run_failed":false},)"
              R"("accuracy":{"age_seconds":null,"last_run_failed":false}})");
    EXPECT_EQ(document.at("version").as_string(), "2.2.0");
    EXPECT_EQ(document.at("uptime_seconds").as_int64(), 3600);
    EXPECT_EQ(document.at("connected_browsers").as_int64(), 2);
}

}  // namespace
}  // namespace tarny
