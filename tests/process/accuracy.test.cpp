// The real executable with no NTP server anywhere: the start-up measurement ends in its notice
// and warning lines, and a browser that connects afterwards gets {"accuracy":9901}.
#include "support/fake_ntp_server.h"
#include "support/process.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

TEST(AccuracyProcess, WithoutAnyNtpServerStartUpReportsAndPushes9901) {
    const std::string ntp_host = "127.0.0.1:" + std::to_string(unused_udp_port());
    const std::string ntp_fallback = "127.0.0.1:" + std::to_string(unused_udp_port());
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
    const unsigned short http_port = free_port();
    const std::string config = write_temp_file("accuracy-process.json",
                                               R"({"external_data_method": "direct", )"
                                               R"("external_data_url": "", "weather_points": []})");

    ChildProcess server(
        "" TARNY_SERVER_PATH, {"-p", std::to_string(http_port), "-c", config},
        {"TARNY_NTP_HOST=" + ntp_host, "TARNY_NTP_FALLBACK_HOST=" + ntp_fallback,
         "TARNY_OPEN_METEO_BASE_URL=" + nowhere, "TARNY_SENSOR_SERVICE_BASE_URL=" + nowhere,
         "TARNY_RADAR_SERVICE_BASE_URL=" + nowhere});

    // Both queries end at once ("port unreachable"); the bound is that of two silent hosts.
    const std::string notice = "# f_http_get_accuracy() (notice) NTP query found no daemon on " +
                               ntp_host + ", trying '" + ntp_fallback +
                               "' in case we are inside a Container ...\n";
    const std::string warning = "f_http_get_accuracy() (warning) ntp.Query('" + ntp_fallback +
                                "') : read udp " + ntp_fallback + ": Connection refused \n";
    ASSERT_TRUE(server.wait_for_out(warning, 12s)) << server.out();
    const std::string output = server.out();
    ASSERT_NE(output.find(notice), std::string::npos) << output;
    EXPECT_LT(output.find(notice), output.find(warning));
    EXPECT_EQ(output.find("Root Dispersion"), std::string::npos);
    // The 5-minute handler's line follows the end of the measurement, and so its stored text.
    ASSERT_TRUE(server.wait_for_out("# f_http_get_TickerB_5min: time_unix_secs=", 12s));

    // A browser arriving now gets the full state, accuracy among it.
    WsClient browser(http_port);
    EXPECT_TRUE(browser.wait_for(R"({"accuracy":9901})", 5s))
        << testing::PrintToString(browser.received());

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(6s), 0);
}

}  // namespace
}  // namespace tarny::test
