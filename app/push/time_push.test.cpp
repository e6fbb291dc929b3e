#include "push/time_push.h"

#include "push/hub.h"
#include "status/counters.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class RecordingClient : public HubClient {
  public:
    void deliver(Message message, Delivery delivery) override {
        messages.push_back(*message);
        deliveries.push_back(delivery);
    }
    void close_link() override {}
    std::string local_address() const override { return "test"; }
    std::vector<std::string> messages;
    std::vector<Delivery> deliveries;
};

std::uint64_t total(const HistogramValues& histogram) {
    return std::accumulate(histogram.counts.begin(), histogram.counts.end(), std::uint64_t{0});
}

// Each second's message reaches every browser, and the second it carried, when it left and how
// late are noted for the health and metrics reports.
TEST(TimePush, SendsTheSecondAndNotesWhenItLeft) {
    auto client = std::make_shared<RecordingClient>();
    testing::internal::CaptureStdout();
    hub.f_Hub_Register(client);
    testing::internal::GetCapturedStdout();

    const CounterValues before = read_counters();
    // A second that began 1.2 s ago, as a loop held up by a slow action would send it.
    const auto second = std::chrono::floor<std::chrono::seconds>(system_clock::now() - 1200ms);
    const auto called = steady_clock::now();
    f_websock_send_time(second + 250ms);  // the instant within its second does not matter
    const auto returned = steady_clock::now();
    const CounterValues after = read_counters();
    hub.f_Hub_Unregister(client);

    const long long unix_second = second.time_since_epoch().count();
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0].substr(0, 8 + std::to_string(unix_second).size()),
              R"({"time":)" + std::to_string(unix_second));
    EXPECT_EQ(client->deliveries[0], Delivery::kEvery);

    EXPECT_EQ(after.last_time_message, unix_second);
    ASSERT_TRUE(after.last_time_message_sent);
    EXPECT_GE(*after.last_time_message_sent, called);
    EXPECT_LE(*after.last_time_message_sent, returned);
    EXPECT_EQ(total(after.time_message_lateness), total(before.time_message_lateness) + 1);
    const double lateness = after.time_message_lateness.sum - before.time_message_lateness.sum;
    EXPECT_GE(lateness, 1.2);
    EXPECT_LT(lateness, 2.2);
    // it lies above the one-second bucket
    EXPECT_EQ(after.time_message_lateness.counts.back(),
              before.time_message_lateness.counts.back() + 1);
}

}  // namespace
}  // namespace tarny
