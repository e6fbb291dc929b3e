// A browser that keeps up with what it is sent is never dropped, whatever the collectors
// stored, while browsers that stop reading are closed by the write limit: the server and its
// main loop in the test process, with the largest radar image the collector takes.
#include "collect/radar.h"
#include "collect/weather.h"
#include "core/base64.h"
#include "loop/scheduler.h"
#include "net/send_queue.h"
#include "net/ws_session.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "push/messages.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/fake_http_server.h"
#include "support/loop_thread.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The Unix time of a time message, `{"time":N}` or `{"time":N,"date":N}`; -1 for others.
long long time_of(const std::string& message) {
    if (!message.starts_with(R"({"time":)")) return -1;
    return std::stoll(message.substr(8));
}

// The collectors' caps and a connection's bounds belong together: with the largest values the
// collectors take, a connection that keeps up (one frame being written while full-state pushes
// pile up behind it, one time message a second) never owes more than its bounds allow, and
// the number of weather points does not matter.
TEST(KeepingUpBounds, TheLargestValuesTheCollectorsTakeNeverPassTheBounds) {
    const std::string data_uri =
        "data:image/png;base64," + std::string((kRadarBodyCap + 2) / 3 * 4, 'A');
    const std::string weather_text = R"({"t":")" + std::string(kWeatherBodyCap - 8, 'w') + "\"}";
    ASSERT_EQ(weather_text.size(), kWeatherBodyCap);
    std::vector<Message> state;
    for (int point = 0; point < 6; ++point) {
        state.push_back(std::make_shared<const std::string>(
            make_weather_message("oak7_punt_" + std::to_string(point), weather_text)));
    }
    state.push_back(std::make_shared<const std::string>(make_accuracy_message("12")));
    state.push_back(std::make_shared<const std::string>(make_radar_message(data_uri)));

    SendQueue queue;
    auto push_state = [&](bool in_flight) -> std::optional<std::string> {
        for (const Message& message : state)
            if (auto refused = queue.push(message, Delivery::kLatest, in_flight)) return refused;
        return std::nullopt;
    };
    ASSERT_EQ(push_state(false), std::nullopt);
    // Each message in turn is being written while 20 browsers arrive and a second passes.
    for (size_t write = 0; write < 3 * state.size(); ++write) {
        for (int arrival = 0; arrival < 20; ++arrival)
            ASSERT_EQ(push_state(true), std::nullopt) << write;
        ASSERT_EQ(queue.push(std::make_shared<const std::string>(R"({"time":1700000000})"),
                             Delivery::kEvery, true),
                  std::nullopt);
        EXPECT_LE(queue.owed_bytes(), SendQueue::kMaxBytes / 2 + 1024) << write;
        queue.pop();
    }
}

class KeepingUp : public testing::Test {
  protected:
    void SetUp() override {
        reset_server_globals({{"oak7_buiten", "open_meteo_com", {"52.10", "5.10"}, std::nullopt}});
        f_store_weather("oak7_buiten", make_weather_text(R"({"current":{"temperature_2m":6.4}})"));
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        settings = saved_settings_;
        global_weather_points.clear();
        reset_stores();
    }

    // Runs the radar collector against a service that answers an image of `size` bytes and
    // returns the radar message that browsers are then sent.
    std::string collect_radar_image(size_t size) {
        std::string image = "\x89PNG\r\n\x1a\n" + std::string(size - 8, '\0');
        for (size_t i = 8; i < image.size(); i += 4093)
            image[i] = static_cast<char>(i);
        FakeHttpServer radar_service([&image](const FakeRequest&) {
            return FakeResponse(200, image).header("Content-Type", "image/png");
        });
        settings.radar_service_base_url = radar_service.url();
        CapturedStdout capture;
        fa_http_get_buienradar();
        capture.take();
        const std::string data_uri = "data:image/png;base64," + base64_encode(image);
        EXPECT_EQ(f_copy_buienradar(), data_uri);
        return R"({"buienradar":")" + data_uri + "\"}";
    }

  private:
    Settings saved_settings_ = settings;
};

TEST_F(KeepingUp, AReaderGetsEverySecondAndPushWhileBrowsersThatStopReadingAreClosed) {
    const std::string radar = collect_radar_image(kRadarBodyCap);
    auto server = std::make_unique<TestServer>();
    CapturedStdout capture;
    WsClient reader(server->port());
    ASSERT_TRUE(reader.wait_for(radar));

    // The main loop with the server's actions: a time message every whole second, the
    // full-state push every 5 seconds, each push marked by an accuracy of its own.
    std::vector<std::string> seconds_sent;  // read once the loop has stopped
    std::atomic<int> pushes{0};
    SchedulerActions actions{
        .every_second =
            [&](system_clock::time_point instant) {
                seconds_sent.push_back(make_time_message(instant));
                hub.f_Hub_Broadcast(seconds_sent.back());
            },
        .every_5_seconds =
            [&] {
                f_store_accuracy(std::to_string(pushes + 1));
                f_websock_send_TickerC_5sec();
                ++pushes;
            },
        .every_minute = [] {},
        .every_5_minutes = [] {},
    };
    const CounterValues before = read_counters();
    LoopThread loop(std::move(actions));

    // 20 browsers arrive and stop reading: each arrival pushes the full state to everybody,
    // so the reader takes the radar image 20 times over within moments.
    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < 20; ++i)
        stalled.push_back(std::make_unique<StalledClient>(server->port()));
    const auto last_arrival = steady_clock::now();

    // Each is closed when its first large write has not finished after the write limit.
    const bool closed =
        wait_until([] { return hub.client_count() <= 1; }, WsSession::kWriteTimeout + 5s);
    const auto closed_after = steady_clock::now() - last_arrival;
    EXPECT_TRUE(closed);
    EXPECT_LE(closed_after, WsSession::kWriteTimeout + 1500ms);
    EXPECT_TRUE(wait_until([&] { return pushes >= 2; }, 15s));
    loop.stop();

    // Everything sent to the reader has arrived once this mark is in.
    hub.f_Hub_Broadcast(std::string(R"({"end":1})"));
    EXPECT_TRUE(reader.wait_for(R"({"end":1})", 20s));
    EXPECT_FALSE(reader.closed());
    EXPECT_EQ(hub.client_count(), 1u);
    const std::vector<std::string> received = reader.received();
    stalled.clear();
    const std::string log = capture.take();

    // Every whole second, in order, none missed.
    std::vector<std::string> seconds_received;
    std::copy_if(received.begin(), received.end(), std::back_inserter(seconds_received),
                 [](const std::string& m) { return time_of(m) >= 0; });
    EXPECT_EQ(seconds_received, seconds_sent);
    EXPECT_GE(seconds_sent.size(), 9u);  // the loop ran for 10 s at least
    for (size_t i = 1; i < seconds_sent.size(); ++i)
        EXPECT_EQ(time_of(seconds_sent[i]), time_of(seconds_sent[i - 1]) + 1) << seconds_sent[i];

    // Every periodic push: its accuracy, then the radar image, before the next push's.
    auto at = received.begin();
    for (int push = 1; push <= pushes; ++push) {
        at = std::find(at, received.end(), R"({"accuracy":)" + std::to_string(push) + "}");
        ASSERT_NE(at, received.end()) << "push " << push << " did not reach the reader";
        auto next_push =
            std::find(at, received.end(), R"({"accuracy":)" + std::to_string(push + 1) + "}");
        EXPECT_NE(std::find(at, next_push, radar), next_push) << "push " << push;
    }

    // The browsers that stopped reading were closed by the write limit, the reader by nothing.
    EXPECT_EQ(count_of(log, "Error sending to client: write not finished after 10s"), 20u) << log;
    EXPECT_EQ(count_of(log, "outgoing queue full"), 0u) << log;
    const CounterValues after = read_counters();
    for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
        EXPECT_EQ(after.browsers_dropped[i] - before.browsers_dropped[i],
                  static_cast<DropReason>(i) == DropReason::kWriteLimit ? 20u : 0u)
            << kDropReasonNames[i];
    }
    server.reset();
}

}  // namespace
}  // namespace tarny::test
