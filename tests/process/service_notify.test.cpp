// The real executable under a service manager's notify protocol ($NOTIFY_SOCKET): ready once it
// listens and serves seconds, the watchdog fed every second, stopping when the shutdown
// begins; a port it cannot take is never reported ready.
#include "support/fake_notify_socket.h"
#include "support/process.h"
#include "support/ws_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = R"({"external_data_method": "direct", )"
                            R"("external_data_url": "", "weather_points": []})";

// Every outside service on a loopback port where nothing answers, and the notify socket.
std::vector<std::string> environment(const FakeNotifySocket& manager) {
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
    return {"NOTIFY_SOCKET=" + manager.address(),
            "TARNY_OPEN_METEO_BASE_URL=http://" + nowhere,
            "TARNY_SENSOR_SERVICE_BASE_URL=http://" + nowhere,
            "TARNY_RADAR_SERVICE_BASE_URL=http://" + nowhere,
            "TARNY_NTP_HOST=127.0.0.1:" + std::to_string(unused_udp_port()),
            "TARNY_NTP_FALLBACK_HOST="};
}

TEST(ServiceNotifyProcess, ReadyWhenServingThenFedEverySecondThenStopping) {
    FakeNotifySocket manager;
    const unsigned short port = free_port();
    ChildProcess server(
        "" TARNY_SERVER_PATH,
        {"-p", std::to_string(port), "-c", write_temp_file("service-notify.json", kConfig)},
        environment(manager));

    ASSERT_EQ(manager.next(10s), "READY=1") << server.out();
    // Ready means serving: the port answers.
    EXPECT_EQ(http_get(port, "/api/data").status, 200u);
    // One ping for each whole second: four of them span three seconds.
    const auto first_ping = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(manager.next(3s), "WATCHDOG=1") << i;
    EXPECT_GE(std::chrono::steady_clock::now() - first_ping, 2500ms);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    const std::vector<std::string> last = manager.received();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "STOPPING=1");
}

TEST(ServiceNotifyProcess, ATakenPortIsNeverReportedReady) {
    // Another program holds the port, on every address as the server wants it.
    const unsigned short port = free_port();
    int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int no = 0;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    FakeNotifySocket manager;
    ChildProcess server(
        "" TARNY_SERVER_PATH,
        {"-p", std::to_string(port), "-c", write_temp_file("service-notify-taken.json", kConfig)},
        environment(manager));
    const std::string reason =
        "listen tcp :" + std::to_string(port) + ": bind: address already in use";
    ASSERT_EQ(manager.next(10s), "STATUS=" + reason) << server.out();
    EXPECT_TRUE(server.wait_for_out("❌ tarny-router server error: " + reason + "\n", 5s));
    // The process lives on and its loop serves seconds, but it reports nothing more.
    ASSERT_TRUE(server.wait_for_out("# f_http_get_TickerB_5min", 10s));
    EXPECT_EQ(manager.received(3s), std::vector<std::string>{});
    EXPECT_FALSE(server.wait_exit(0ms));

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STOPPING=1"});
    ::close(holder);
}

}  // namespace
}  // namespace tarny::test
