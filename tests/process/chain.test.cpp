// Three real servers in a chain: A collects the weather itself from fake services, B copies
// A's snapshot and C copies B's. A browser on C must get the very texts that a browser on A
// gets, escapes, non-ASCII text and all.
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <csignal>
#include <map>
#include <memory>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

const std::string kServer = TARNY_SERVER_PATH;

const std::string kPoints = R"([
    {"slug": "woonkamer", "method": "tarny", "tpid": "S-001", "position": {"lat": "52.10", "long": "5.10"}},
    {"slug": "zolder", "method": "tarny", "tpid": "S-002", "position": {"lat": "52.10", "long": "5.10"}},
    {"slug": "buiten", "method": "open_meteo_com", "position": {"lat": "52.09", "long": "5.12"}}
  ])";

std::string config_file(const std::string& name, const std::string& method,
                        const std::string& url) {
    return write_temp_file(name, R"({"external_data_method": ")" + method +
                                     R"(", "external_data_url": ")" + url +
                                     R"(", "weather_points": )" + kPoints + "}");
}

// The weather member of an instance's snapshot, or null while it cannot be read.
boost::json::value snapshot_weather(unsigned short port) {
    HttpAnswer answer = http_get(port, "/api/data");
    boost::system::error_code ec;
    boost::json::value snapshot = boost::json::parse(answer.body, ec);
    if (ec || !snapshot.is_object()) return nullptr;
    const boost::json::value* weather = snapshot.get_object().if_contains("weather");
    return weather != nullptr ? *weather : boost::json::value(nullptr);
}

class Chain : public testing::Test {
  protected:
    // Weather texts with what a chain must carry unchanged: quotes, "<", ">" and "&" (escaped
    // in a snapshot), non-ASCII letters and the line separator U+2028.
    FakeHttpServer sensors_{[](const FakeRequest& r) {
        if (r.target == "/api/sensor_data/S-001?sql_query=1") {
            return FakeResponse(
                200, R"({"sensor_data":{"temp":2153,"humi":4100,"note":"a<b & c>d \"é\""}})");
        }
        return FakeResponse(200,
                            "{\"sensor_data\":{\"temp\":1890,\"note\":\"line\xe2\x80\xa8"
                            "sep\"}}");
    }};
    FakeHttpServer meteo_{[](const FakeRequest&) {
        return FakeResponse(200, R"({"current":{"time":"2024-01-01T12:00","temperature_2m":4.5}})");
    }};
    std::string nowhere_ = "127.0.0.1:" + std::to_string(free_port());

    std::unique_ptr<ChildProcess> start(const std::string& name, unsigned short port,
                                        const std::string& method, const std::string& url) {
        return std::make_unique<ChildProcess>(
            kServer,
            std::vector<std::string>{"-c", config_file(name + ".json", method, url), "-p",
                                     std::to_string(port)},
            std::vector<std::string>{"TARNY_OPEN_METEO_BASE_URL=" + meteo_.url(),
                                     "TARNY_SENSOR_SERVICE_BASE_URL=" + sensors_.url(),
                                     "TARNY_RADAR_SERVICE_BASE_URL=http://" + nowhere_,
                                     "TARNY_NTP_HOST=" + nowhere_,
                                     "TARNY_NTP_FALLBACK_HOST=" + nowhere_, "TZ=UTC"});
    }
};

TEST_F(Chain, BrowserAtTheEndOfTheChainGetsTheTextsOfTheFirstInstance) {
    const unsigned short port_a = free_port(), port_b = free_port(), port_c = free_port();
    auto a = start("chain-a", port_a, "direct", "");
    // A's first direct run, at start-up, asks each point's source once.
    ASSERT_TRUE(sensors_.wait_for_requests(2));
    ASSERT_TRUE(meteo_.wait_for_requests(1));
    ASSERT_TRUE(wait_until([&] {
        boost::json::value w = snapshot_weather(port_a);
        return w.is_object() && w.get_object().contains("buiten");
    }));
    EXPECT_TRUE(a->wait_for_out("# fa_http_get_weather_direct() requestURL = " + meteo_.url() +
                                "/v1/forecast?latitude=52.09&longitude=5.12&current=temperature_2m,"
                                "relative_humidity_2m,surface_pressure,dew_point_2m&timezone="
                                "Europe/Berlin \n"));

    // What a browser on A gets: one weather message per point, with the text bare.
    WsClient browser_a(port_a);
    std::map<std::string, std::string> expected;
    for (const std::string slug : {"woonkamer", "zolder", "buiten"}) {
        for (int i = 0; i < 20 && !expected.contains(slug); ++i) {
            std::optional<std::string> m = browser_a.next();
            ASSERT_TRUE(m);
            for (const std::string s : {"woonkamer", "zolder", "buiten"}) {
                if (m->starts_with("{\"" + s + "\":")) expected[s] = *m;
            }
        }
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(
        expected["woonkamer"],
        R"({"woonkamer":{"sensor_data":{"temp":2153,"humi":4100,"note":"a<b & c>d \"é\""}}})");

    auto b = start("chain-b", port_b, "indirect",
                   "http://127.0.0.1:" + std::to_string(port_a) + "/api/data");
    auto c = start("chain-c", port_c, "indirect",
                   "http://127.0.0.1:" + std::to_string(port_b) + "/api/data");
    ASSERT_TRUE(wait_until([&] { return snapshot_weather(port_c).is_object(); }));
    WsClient browser_c(port_c);

    // B copies 5 s after its start, C copies B's texts at its first or second run, and the
    // push after that run sends them: about 15 s at most.
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    for (const auto& [slug, message] : expected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(browser_c.wait_for(message, std::max(left, 0ms))) << slug;
    }
    // Every instance's snapshot holds the same weather, the "key" entry of its own included.
    const boost::json::value weather_a = snapshot_weather(port_a);
    EXPECT_EQ(weather_a.get_object().size(), 4u);
    EXPECT_EQ(boost::json::serialize(snapshot_weather(port_b)), boost::json::serialize(weather_a));
    EXPECT_EQ(boost::json::serialize(snapshot_weather(port_c)), boost::json::serialize(weather_a));

    for (auto* server : {&c, &b, &a}) {
        (*server)->signal(SIGTERM);
        EXPECT_EQ((*server)->wait_exit(6s), 0);
    }
    // Indirect runs log nothing on either stream when their upstream answers.
    EXPECT_EQ(c->err(), "");
    EXPECT_EQ(b->err(), "");
}

}  // namespace
}  // namespace tarny::test
