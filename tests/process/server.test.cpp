// The real executable: start-up, the command line, fatal stops, time messages and shutdown.
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <thread>

namespace tarny::test {
namespace {

const std::string kServer = TARNY_SERVER_PATH;

// Every outside service pointed at loopback ports where nothing answers, so nothing leaves
// the machine and failures come at once.
std::vector<std::string> offline_environment() {
    std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
    return {"TARNY_OPEN_METEO_BASE_URL=http://" + nowhere,
            "TARNY_SENSOR_SERVICE_BASE_URL=http://" + nowhere,
            "TARNY_RADAR_SERVICE_BASE_URL=http://" + nowhere,
            "TARNY_NTP_HOST=" + nowhere,
            "TARNY_NTP_FALLBACK_HOST=" + nowhere,
            "TZ=UTC"};
}

const std::string kConfig = R"({
  "external_data_method": "direct",
  "external_data_url": "",
  "weather_points": [
    {"slug": "oak7_buiten", "method": "open_meteo_com", "position": {"lat": "52.10", "long": "5.10"}},
    {"slug": "oak7_binnen", "method": "tarny", "tpid": "S-001-002", "position": {"lat": "52.10", "long": "5.10"}}
  ]
})";

const std::regex kFatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run_to_end(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = offline_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ChildProcess child(kServer, args, env);
    auto status = child.wait_exit(std::chrono::seconds(20));
    return {status.value_or(-999), child.out(), child.err()};
}

TEST(Executable, VersionPrintsOnlyTheVersionLine) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-v"}, {"--v"}, {"-v", "-c", "/nonexistent.json"}, {"-c=/nonexistent", "-v=true"}}) {
        Outcome run = run_to_end(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "# build version: 2.2.0\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Executable, CommandLineErrorsAndHelp) {
    Outcome help = run_to_end({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_NE(help.err.find("-p string"), std::string::npos);

    Outcome unknown = run_to_end({"-x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -x\n")) << unknown.err;
    EXPECT_NE(unknown.err.find("Usage of tarny-server:"), std::string::npos);

    Outcome no_value = run_to_end({"-c"});
    EXPECT_EQ(no_value.status, 2);
    EXPECT_TRUE(no_value.err.starts_with("flag needs an argument: -c\n"));
}

TEST(Executable, FatalStopsNameTheirCauseWithDateAndTime) {
    struct Case {
        std::string content;  // empty: the file does not exist
        std::string message;
    };
    const Case cases[] = {
        {"", "open /nonexistent/system-config.json: no such file or directory"},
        {R"({"external_data_method":"Direct"})",
         "Error invalid key (not: direct|indirect): system-config.json {external_data_method} !"},
        {"null", "Error reading key: system-config.json {external_data_method} !"},
        {R"({"external_data_method":"indirect"})",
         "Error reading key: system-config.json {external_data_url} !"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::string path =
            c.content.empty()
                ? "/nonexistent/system-config.json"
                : write_temp_file("fatal-" + std::to_string(n++) + ".json", c.content);
        Outcome run = run_to_end({"-c", path, "-p", "0"});
        EXPECT_EQ(run.status, 1);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(run.err, match, kFatalLine)) << run.err;
        EXPECT_EQ(match[1], c.message);
        EXPECT_NE(run.out.find("# we are using this config file: " + path + " \n"),
                  std::string::npos);
    }
}

TEST(Executable, AnUnknownNewConnectionPushStopsTheStart) {
    std::string path = write_temp_file("push-setting.json", kConfig);
    Outcome run = run_to_end({"-c", path, "-p", "0"}, {"TARNY_NEW_CONNECTION_PUSH=all"});
    EXPECT_EQ(run.status, 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.err, match, kFatalLine)) << run.err;
    EXPECT_EQ(match[1], "TARNY_NEW_CONNECTION_PUSH is \"all\": it must be everyone or newcomer");
}

TEST(Executable, BadWeatherPointStopsAfterTheLinesOfThePointsBeforeIt) {
    std::string path = write_temp_file("bad-point.json", R"({
      "external_data_method": "direct", "external_data_url": "",
      "weather_points": [
        {"slug": "a", "method": "tarny", "position": {"lat": "1.00", "long": "2.00"}},
        {"slug": "b", "method": "tarny", "position": {"lat": 1.0, "long": "2.00"}}
      ]})");
    Outcome run = run_to_end({"-c", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("# weather_point slug=a method=tarny tpid= lat=1.00 long=2.00 \n"),
              std::string::npos);
    EXPECT_EQ(run.out.find("slug=b"), std::string::npos);
    EXPECT_NE(run.err.find("{weather_points[1].position.lat}"), std::string::npos) << run.err;
}

class RunningServer : public testing::Test {
  protected:
    unsigned short port = free_port();
    std::unique_ptr<ChildProcess> server;

    void start(const std::vector<std::string>& extra_env = {}) {
        std::string config = write_temp_file("server.json", kConfig);
        std::vector<std::string> env = offline_environment();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        server = std::make_unique<ChildProcess>(
            kServer, std::vector<std::string>{"-c", config, "-p", std::to_string(port)}, env);
        ASSERT_TRUE(server->wait_for_out("# f_http_get_TickerB_5min: time_unix_secs="));
    }
};

TEST_F(RunningServer, PrintsTheStartUpLinesInOrder) {
    start();
    std::string out = server->out();
    const std::vector<std::string> in_order = {
        "# platform_os=",
        " platform_arch=amd64 platform_version=2.2.0 \n",
        "# we are using this config file: ",
        "# external_data_method=direct external_data_url= \n",
        "# weather_point slug=oak7_buiten method=open_meteo_com tpid= lat=52.10 long=5.10 \n",
        "# weather_point slug=oak7_binnen method=tarny tpid=S-001-002 lat=52.10 long=5.10 \n",
        "GET    /ws",
        "GET    /api/data",
        "# f_http_get_TickerA_1min: time_unix_secs=",
        "# f_http_get_TickerB_5min: time_unix_secs=",
    };
    size_t at = 0;
    for (const auto& piece : in_order) {
        size_t found = out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n--- in ---\n" << out;
        at = found + piece.size();
    }
}

// With allowed hosts set, a request or handshake naming any other host is answered 421
// (a page on a rebound DNS name names its own), and the allowed ones are served.
TEST_F(RunningServer, AllowedHostsAnswerEveryOtherHost421) {
    start({"TARNY_ALLOWED_HOSTS=kiosk.lan, 127.0.0.1"});
    const std::string p = std::to_string(port);
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    struct Case {
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"GET /api/data HTTP/1.1\r\nHost: KIOSK.lan:" + p + "\r\n\r\n", 200},
        {"GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"GET /api/data HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n\r\n", 421},
        {"GET / HTTP/1.1\r\nHost: kiosk.lan.evil.example\r\n\r\n", 421},
        {"GET / HTTP/1.0\r\n\r\n", 421},  // no Host at all
        {"GET /ws HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n" + upgrade, 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(http_exchange(port, c.request).status, c.status);
    }
    RawSocket allowed(port);
    EXPECT_TRUE(allowed.upgrade().starts_with("HTTP/1.1 101 "));
    EXPECT_TRUE(server->wait_for_out("| 421 |"));
}

TEST_F(RunningServer, TimeMessagesComeOnEveryWholeSecond) {
    start();
    WsClient client(port);
    std::vector<long long> seconds;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (seconds.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        auto message = client.next(std::chrono::seconds(3));
        ASSERT_TRUE(message);
        std::smatch match;
        static const std::regex time_message(R"(^\{"time":(\d+)\}$)");
        if (!std::regex_match(*message, match, time_message)) continue;
        auto now = std::chrono::system_clock::now();
        long long value = std::stoll(match[1]);
        // it names the second just begun, and arrives early in it
        auto lag = now - std::chrono::system_clock::time_point(std::chrono::seconds(value));
        EXPECT_GE(lag, std::chrono::milliseconds(0));
        EXPECT_LT(lag, std::chrono::milliseconds(300));
        seconds.push_back(value);
    }
    ASSERT_EQ(seconds.size(), 4u);
    for (size_t i = 1; i < seconds.size(); ++i)
        EXPECT_EQ(seconds[i], seconds[i - 1] + 1);
}

TEST_F(RunningServer, ABrowserOnTheExampleConfigurationGetsThePageAndTheFirstPushes) {
    server = std::make_unique<ChildProcess>(
        kServer,
        std::vector<std::string>{"-c", TARNY_SOURCE_DIR "/config/system-config.example.json", "-p",
                                 std::to_string(port)},
        offline_environment());
    ASSERT_TRUE(server->wait_for_out("# f_http_get_TickerB_5min: time_unix_secs="));

    auto page = http_get(port, "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // every asset the page names is served with its type
    static const std::regex asset(R"re((?:src|href)="(/[^"]+\.(js|css|svg))")re");
    std::map<std::string, std::string> types = {{"js", "text/javascript; charset=utf-8"},
                                                {"css", "text/css; charset=utf-8"},
                                                {"svg", "image/svg+xml"}};
    int assets = 0;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), asset), end; it != end;
         ++it, ++assets) {
        auto answer = http_get(port, (*it)[1]);
        EXPECT_EQ(answer.status, 200u) << (*it)[1];
        EXPECT_EQ(answer.header("Content-Type"), types[(*it)[2]]) << (*it)[1];
    }
    EXPECT_EQ(assets, 3);

    WsClient browser(port, "/ws", "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(browser.wait_for(R"({"platform_version":"2.2.0"})"));
    EXPECT_TRUE(browser.wait_for(R"({"external_data_method":"direct"})"));
    EXPECT_TRUE(browser.wait_for(R"({"external_data_url":""})"));

    auto data = http_get(port, "/api/data");
    EXPECT_EQ(data.status, 200u);
    EXPECT_NE(data.body.find(R"("platform_version":"2.2.0")"), std::string::npos);
}

TEST_F(RunningServer, SignalsShutDownGracefully) {
    // Sent right on a whole second, the signal falls due together with the time message:
    // whichever the loop serves first, the signal must not be lost.
    for (int signo : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        start();
        WsClient browser(port);  // a connected browser does not hold the shutdown up
        ASSERT_TRUE(browser.next());
        auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now));
        auto sent = std::chrono::steady_clock::now();
        server->signal(signo);
        ASSERT_EQ(server->wait_exit(std::chrono::seconds(6)), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
        std::string out = server->out();
        EXPECT_TRUE(out.ends_with("\n\nShutting down gracefully...\n👋 Clean exit. Goodbye!\n"))
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        EXPECT_EQ(server->err(), "");
        port = free_port();
    }
}

TEST_F(RunningServer, PortInUseIsReportedAndTheProcessGoesOn) {
    start();
    std::string config = write_temp_file("second.json", kConfig);
    ChildProcess second(kServer, {"-c", config, "-p", std::to_string(port)}, offline_environment());
    ASSERT_TRUE(second.wait_for_out("server error: listen tcp :" + std::to_string(port) +
                                    ": bind: address already in use\n"));
    ASSERT_TRUE(second.wait_for_out("# f_http_get_TickerB_5min"));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(6)), 0);
    EXPECT_TRUE(second.out().ends_with("👋 Clean exit. Goodbye!\n")) << second.out();
}

}  // namespace
}  // namespace tarny::test
