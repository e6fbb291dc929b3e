// The real executable and its clock-accuracy measurement: without any NTP server the start-up
// measurement ends in its notice and warning lines and browsers get {"accuracy":9901}; with
// NTP hosts that never answer, each measurement waits out both query limits while the clock
// goes on, and a shutdown does not wait for it.
#include "support/fake_ntp_server.h"
#include "support/process.h"
#include "support/stall_watch.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <regex>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

const std::string kConfig = R"({"external_data_method": "direct", )"
                            R"("external_data_url": "", "weather_points": []})";

// The weather and radar services pointed at a loopback port where nothing answers.
std::vector<std::string> environment(const std::string& ntp_host, const std::string& fallback) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
    return {"TARNY_NTP_HOST=" + ntp_host, "TARNY_NTP_FALLBACK_HOST=" + fallback,
            "TARNY_OPEN_METEO_BASE_URL=" + nowhere, "TARNY_SENSOR_SERVICE_BASE_URL=" + nowhere,
            "TARNY_RADAR_SERVICE_BASE_URL=" + nowhere};
}

std::string notice(const std::string& host, const std::string& fallback) {
    return "# f_http_get_accuracy() (notice) NTP query found no daemon on " + host + ", trying '" +
           fallback + "' in case we are inside a Container ...\n";
}

std::string warning(const std::string& fallback, const std::string& error) {
    return "f_http_get_accuracy() (warning) ntp.Query('" + fallback + "') : " + error + " \n";
}

FakeNtpServer::Responder silent() {
    return [](std::string_view) { return std::vector<FakeNtpServer::Answer>{}; };
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
}

TEST(AccuracyProcess, WithoutAnyNtpServerStartUpReportsAndPushes9901) {
    const std::string ntp_host = "127.0.0.1:" + std::to_string(unused_udp_port());
    const std::string ntp_fallback = "127.0.0.1:" + std::to_string(unused_udp_port());
    const unsigned short http_port = free_port();
    const std::string config = write_temp_file("accuracy-process.json", kConfig);

    ChildProcess server("" TARNY_SERVER_PATH, {"-p", std::to_string(http_port), "-c", config},
                        environment(ntp_host, ntp_fallback));

    // Both queries end at once ("port unreachable"); the bound is that of two silent hosts.
    const std::string notice_line = notice(ntp_host, ntp_fallback);
    const std::string warning_line =
        warning(ntp_fallback, "read udp " + ntp_fallback + ": Connection refused");
    ASSERT_TRUE(server.wait_for_out(warning_line, 12s)) << server.out();
    const std::string output = server.out();
    ASSERT_NE(output.find(notice_line), std::string::npos) << output;
    EXPECT_LT(output.find(notice_line), output.find(warning_line));
    EXPECT_EQ(output.find("Root Dispersion"), std::string::npos);
    // The text is stored right after the warning line.
    ASSERT_TRUE(wait_until(
        [&] {
            return http_get(http_port, "/api/data").body.find(R"("accuracy":"9901")") !=
                   std::string::npos;
        },
        5s));

    // A browser arriving now gets the full state, accuracy among it.
    WsClient browser(http_port);
    EXPECT_TRUE(browser.wait_for(R"({"accuracy":9901})", 5s))
        << testing::PrintToString(browser.received());

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(6s), 0);
}

// Against two NTP hosts that never answer, a measurement takes both query limits, 5 s each.
// A browser that connects during the first one, at start-up, gets every whole second through
// it and through the next one, a minute later, and no accuracy until the first has ended.
// (Later measurements take the same path every minute; two of them are enough to show it.)
TEST(AccuracyProcess, TheClockGoesOnWhileSilentNtpHostsAreAsked) {
    StallWatch stall_watch;
    FakeNtpServer local(silent());
    FakeNtpServer fallback(silent());
    const unsigned short http_port = free_port();
    const std::string config = write_temp_file("accuracy-silent.json", kConfig);
    const auto spawned = steady_clock::now();
    ChildProcess server("" TARNY_SERVER_PATH, {"-p", std::to_string(http_port), "-c", config},
                        environment(local.address(), fallback.address()));

    std::unique_ptr<WsClient> browser;
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                browser = std::make_unique<WsClient>(http_port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        5s));
    const long long connected_at = unix_now();

    // Every message, as it comes, until the second measurement has ended and two more seconds
    // have passed.
    const std::string warning_line =
        warning(fallback.address(), "read udp " + fallback.address() + ": i/o timeout");
    std::vector<std::string> messages;
    std::optional<steady_clock::time_point> first_full_state;
    std::optional<long long> second_ended_at;
    const auto give_up = steady_clock::now() + 100s;
    while (steady_clock::now() < give_up) {
        auto message = browser->next(200ms);
        if (message) {
            messages.push_back(*message);
            if (!first_full_state && *message == R"({"external_data_url":""})") {
                first_full_state = steady_clock::now();
            }
        }
        if (!second_ended_at && count_of(server.out(), warning_line) == 2) {
            second_ended_at = unix_now();
        }
        if (second_ended_at && unix_now() >= *second_ended_at + 2) break;
    }
    ASSERT_TRUE(second_ended_at) << server.out();
    EXPECT_FALSE(browser->closed());

    // The first full state came while the first measurement was still waiting for its hosts
    // (it cannot end before both limits have passed), and so carried no accuracy.
    ASSERT_TRUE(first_full_state);
    ASSERT_LT(*first_full_state - spawned, 9s) << "the browser came too late to test anything";
    const auto first_accuracy =
        std::find_if(messages.begin(), messages.end(),
                     [](const std::string& m) { return m.starts_with(R"({"accuracy":)"); });
    ASSERT_NE(first_accuracy, messages.end());
    EXPECT_EQ(*first_accuracy, R"({"accuracy":9901})");
    EXPECT_LT(std::find(messages.begin(), messages.end(), R"({"external_data_url":""})"),
              first_accuracy);

    // Every whole second from the browser's arrival until after the second measurement.
    static const std::regex time_message(R"(^\{"time":(\d+)(,"date":\d+)?\}$)");
    std::vector<long long> seconds;
    for (const std::string& m : messages) {
        std::smatch match;
        if (std::regex_match(m, match, time_message)) seconds.push_back(std::stoll(match[1]));
    }
    ASSERT_FALSE(seconds.empty());
    EXPECT_LE(seconds.front(), connected_at + 2) << "the clock began late";
    EXPECT_GE(seconds.back(), *second_ended_at + 1);
    EXPECT_EQ(stall_watch.unexplained_gaps(seconds), "")
        << "seconds missed or repeated; the machine stood still:" << stall_watch.described();

    // Each measurement wrote its two lines, in order, after the tick that started it.
    const std::string out = server.out();
    const std::string notice_line = notice(local.address(), fallback.address());
    EXPECT_EQ(count_of(out, "# f_http_get_TickerA_1min: time_unix_secs="), 2u);
    EXPECT_EQ(count_of(out, notice_line), 2u);
    EXPECT_LT(out.find(notice_line), out.find(warning_line));
    EXPECT_LT(out.rfind(notice_line), out.rfind(warning_line));
    EXPECT_EQ(local.request_count(), 2u);
    EXPECT_EQ(fallback.request_count(), 2u);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(6s), 0);
}

// SIGTERM while the start-up measurement waits for a silent host, either of the two: the
// shutdown keeps its 5-second bound, and the goodbye line is the last one.
TEST(AccuracyProcess, ShutdownDuringAMeasurementKeepsItsBound) {
    FakeNtpServer silent_host(silent());
    const std::string nobody = "127.0.0.1:" + std::to_string(unused_udp_port());
    struct Case {
        const char* name;
        std::string host;
        std::string fallback;
    };
    const Case cases[] = {
        {"waiting for the first host", silent_host.address(), silent_host.address()},
        {"waiting for the fallback host", nobody, silent_host.address()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = silent_host.request_count();
        const std::string config = write_temp_file("accuracy-shutdown.json", kConfig);
        ChildProcess server("" TARNY_SERVER_PATH, {"-p", std::to_string(free_port()), "-c", config},
                            environment(c.host, c.fallback));
        ASSERT_TRUE(silent_host.wait_for_requests(asked + 1, 10s));
        const auto signalled = steady_clock::now();
        server.signal(SIGTERM);
        ASSERT_EQ(server.wait_exit(12s), 0);
        EXPECT_LT(steady_clock::now() - signalled, 5s);
        const std::string out = server.out();
        EXPECT_TRUE(out.ends_with("\nShutting down gracefully...\n👋 Clean exit. Goodbye!\n"))
            << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        EXPECT_EQ(count_of(out, "(warning)"), 0u);
        EXPECT_EQ(server.err(), "");
    }
}

}  // namespace
}  // namespace tarny::test
