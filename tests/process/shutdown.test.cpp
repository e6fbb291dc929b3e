// Shutdown while a collector run is still in flight: the goodbye line is the last output.
#include "support/fake_http_server.h"
#include "support/fake_ntp_server.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownProcess, ARadarRunCutShortWritesNothingAfterTheGoodbye) {
    // The radar service takes its time, so the start-up run is still waiting at the signal.
    FakeHttpServer radar(
        [](const FakeRequest&) { return FakeResponse(200, "\x89PNG\r\n\x1a\n").delayed(2500ms); });
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
    const std::string config =
        write_temp_file("shutdown.json", R"({"external_data_method": "direct", )"
                                         R"("external_data_url": "", "weather_points": []})");
    ChildProcess server("" TARNY_SERVER_PATH, {"-p", std::to_string(free_port()), "-c", config},
                        {"TARNY_RADAR_SERVICE_BASE_URL=" + radar.url(),
                         "TARNY_OPEN_METEO_BASE_URL=http://" + nowhere,
                         "TARNY_SENSOR_SERVICE_BASE_URL=http://" + nowhere,
                         "TARNY_NTP_HOST=127.0.0.1:" + std::to_string(unused_udp_port()),
                         "TARNY_NTP_FALLBACK_HOST=127.0.0.1:" + std::to_string(unused_udp_port())});
    ASSERT_TRUE(radar.wait_for_requests(1, 15s));
    ASSERT_TRUE(server.wait_for_out("# f_http_get_TickerB_5min", 10s));

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    const std::string out = server.out();
    EXPECT_TRUE(out.ends_with("\nShutting down gracefully...\n👋 Clean exit. Goodbye!\n"))
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace tarny::test
