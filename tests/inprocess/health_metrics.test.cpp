// /healthz and /metrics of the server in the test process, with its main loop over the real
// clocks: both answer while a hundred browsers are connected, and the clock keeps every second
// for each of them meanwhile.
#include "push/full_state.h"
#include "push/hub.h"
#include "push/time_push.h"
#include "status/exposition.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/loop_thread.h"
#include "support/stall_watch.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::string_view kJson = "application/json; charset=utf-8";

// The value of the sample line of `series` (its name and labels as written), if there is one.
std::optional<double> sample_value(const std::string& text, const std::string& series) {
    const std::string start = series + " ";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (line.starts_with(start)) return std::stod(std::string(line.substr(start.size())));
        at = end + 1;
    }
    return std::nullopt;
}

// The Unix time of a time message, `{"time":N}` or `{"time":N,"date":N}`; -1 for others.
long long time_of(const std::string& message) {
    if (!message.starts_with(R"({"time":)")) return -1;
    return std::stoll(message.substr(8));
}

class HealthAndMetrics : public testing::Test {
  protected:
    void SetUp() override {
        reset_server_globals({{"oak7_buiten", "open_meteo_com", {"52.10", "5.10"}, std::nullopt}});
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        global_weather_points.clear();
        reset_stores();
    }
};

// Outside the loop's run below no time message is sent in this process, so the report is the
// one of a server whose clock stands.
TEST_F(HealthAndMetrics, RoutesAnswerAsGetAndHeadAndProbesStayOutOfTheLog) {
    TestServer server;
    CapturedStdout capture;
    const std::string metrics_type(kMetricsContentType);
    const ExpectedAnswer cases[] = {
        {"GET /healthz HTTP/1.1", 503, std::string(kJson), "", std::nullopt},
        {"HEAD /healthz HTTP/1.1", 503, std::string(kJson), "", ""},
        {"GET /metrics HTTP/1.1", 200, metrics_type, "", std::nullopt},
        {"HEAD /metrics HTTP/1.1", 200, metrics_type, "", ""},
        {"GET /metrics/ HTTP/1.1", 301, "", "/metrics", std::nullopt},
        {"GET /healthz?verbose=1 HTTP/1.1", 503, std::string(kJson), "", std::nullopt},
    };
    expect_answers(server.port(), cases);

    const HttpAnswer health = http_get(server.port(), "/healthz");
    const boost::json::value document = boost::json::parse(health.body);
    EXPECT_FALSE(document.at("healthy").as_bool());
    EXPECT_TRUE(document.at("problem").as_string().starts_with("no time message sent yet") ||
                document.at("problem").as_string().starts_with("last time message "))
        << health.body;
    EXPECT_TRUE(document.at("sources").at("weather").at("oak7_buiten").at("age_seconds").is_null());

    // The operator's probes write no request-log line; every other request does. This last
    // request's connection closes only after its line, so the earlier lines are in by then.
    ASSERT_EQ(http_get(server.port(), "/api/data").status, 200u);
    const std::string log = capture.take();
    EXPECT_EQ(count_of(log, "\"/healthz"), 0u) << log;
    EXPECT_EQ(count_of(log, "\"/metrics\""), 0u) << log;
    EXPECT_EQ(count_of(log, "GET \"/metrics/\""), 1u) << log;
    EXPECT_EQ(count_of(log, "GET \"/api/data\""), 1u) << log;
}

TEST_F(HealthAndMetrics, BothAnswerWhileAHundredBrowsersKeepTheClock) {
    constexpr int kBrowsers = 100;
    constexpr auto kRun = 4500ms;
    StallWatch stall_watch;
    TestServer server;
    CapturedStdout capture;
    std::vector<std::unique_ptr<WsClient>> browsers;
    for (int i = 0; i < kBrowsers; ++i)
        browsers.push_back(std::make_unique<WsClient>(server.port()));
    ASSERT_TRUE(wait_until([] { return hub.client_count() == kBrowsers; }));
    ASSERT_EQ(http_get(server.port(), "/healthz").status, 503u);  // the clock has not ticked

    SchedulerActions actions{
        .every_second = f_websock_send_time,
        .every_5_seconds = f_websock_send_TickerC_5sec,
        .every_minute = [] {},
        .every_5_minutes = [] {},
    };
    const long long first_second =
        std::chrono::floor<std::chrono::seconds>(system_clock::now()).time_since_epoch().count() +
        1;
    auto loop = std::make_unique<LoopThread>(std::move(actions));

    // Both routes, one after the other, as fast as they answer, all through the run.
    const auto started = steady_clock::now();
    int healthy = 0, unhealthy_after_healthy = 0, metrics_answers = 0;
    double last_time_count = 0;
    while (steady_clock::now() - started < kRun) {
        const HttpAnswer health = http_get(server.port(), "/healthz");
        ASSERT_EQ(health.header("Content-Type"), kJson);
        if (health.status == 200) {
            ++healthy;
            const boost::json::value document = boost::json::parse(health.body);
            EXPECT_EQ(document.at("connected_browsers").as_int64(), kBrowsers);
            EXPECT_GE(document.at("last_time_message").as_int64(), first_second);
        } else {
            ASSERT_EQ(health.status, 503u);
            if (healthy > 0) ++unhealthy_after_healthy;
        }

        const HttpAnswer metrics = http_get(server.port(), "/metrics");
        ASSERT_EQ(metrics.status, 200u);
        ASSERT_EQ(metrics.header("Content-Type"), kMetricsContentType);
        ++metrics_answers;
        EXPECT_EQ(sample_value(metrics.body, "tarny_connected_browsers"), kBrowsers);
        const auto time_count =
            sample_value(metrics.body, R"(tarny_messages_sent_total{kind="time"})");
        ASSERT_TRUE(time_count);
        EXPECT_GE(*time_count, last_time_count) << "a counter went down";
        last_time_count = *time_count;
    }
    loop->stop();
    EXPECT_GT(healthy, 0);
    // A machine that stood still for over three seconds held the clock too: then the
    // server is rightly unhealthy for a moment.
    if (stall_watch.stalls().empty()) {
        EXPECT_EQ(unhealthy_after_healthy, 0) << "unhealthy while the clock was ticking";
    }
    EXPECT_GT(metrics_answers, 10);

    // Every browser got every second since the loop began, in order, none missed or repeated.
    const std::string mark = R"({"end":1})";
    hub.f_Hub_Broadcast(mark);
    std::optional<std::vector<long long>> sent;
    for (int i = 0; i < kBrowsers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(browsers[i]->wait_for(mark, 10s));
        std::vector<long long> seconds;
        for (const std::string& message : browsers[i]->received())
            if (time_of(message) >= 0) seconds.push_back(time_of(message));
        ASSERT_GE(seconds.size(), 4u);
        EXPECT_LE(seconds.front(), first_second + 1);
        ASSERT_EQ(stall_watch.unexplained_gaps(seconds), "")
            << "seconds missed or repeated; the machine stood still:" << stall_watch.described();
        if (!sent) sent = seconds;
        EXPECT_EQ(seconds, *sent) << "browsers got different seconds";
    }
    // The counters saw them all: each second once to each browser (counted as each write
    // ends, so perhaps a moment after the browser has it), and none left late.
    const double expected_time_messages = static_cast<double>(sent->size() * kBrowsers);
    std::string metrics;
    EXPECT_TRUE(wait_until([&] {
        metrics = http_get(server.port(), "/metrics").body;
        return sample_value(metrics, R"(tarny_messages_sent_total{kind="time"})") >=
               expected_time_messages;
    })) << metrics;
    const auto lateness_count = sample_value(metrics, "tarny_time_message_lateness_seconds_count");
    EXPECT_GE(lateness_count, static_cast<double>(sent->size()));
    EXPECT_EQ(sample_value(metrics, R"(tarny_time_message_lateness_seconds_bucket{le="1"})"),
              lateness_count);

    // With the clock stopped, the server reports itself unhealthy once the last second is
    // over three seconds old, and says why.
    HttpAnswer health;
    ASSERT_TRUE(wait_until(
        [&] {
            health = http_get(server.port(), "/healthz");
            return health.status == 503;
        },
        10s));
    const boost::json::value document = boost::json::parse(health.body);
    EXPECT_TRUE(document.at("problem").as_string().starts_with("last time message "))
        << health.body;
    EXPECT_EQ(document.at("last_time_message").as_int64(), sent->back());

    browsers.clear();
}

}  // namespace
}  // namespace tarny::test
