/*
 * Fills the stores, calls the full-state senders and compares what a recording client received
 * with exact JSON texts, in order. The broadcasts go through the process-wide hub, so the fixture
 * registers its client there and takes it out again, and resets the shared stores and platform
 * values around each test. The recorder appends on the calling thread, so everything sent is on
 * record as soon as a sender returns. Some tests also compare buffers and batch counts, to show
 * what is shared and what is handed over together.
 */
#include "push/full_state.h"

#include "push/hub.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tarny {
namespace {

// Keeps each message at the same index in three vectors: its text, its delivery and the shared
// buffer itself. Holding the buffers keeps them alive, so equal pointers mean one buffer and not a
// reused address.
class RecordingClient : public HubClient {
  public:
    void deliver(Message message, Delivery delivery) override {
        // The text is copied first, because the last statement here moves the pointer away and
        // leaves `message` null.
        messages.push_back(*message);
        deliveries.push_back(delivery);
        buffers.push_back(std::move(message));
    }
    void deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& all) override {
        ++batches;
        // The base version calls `deliver` for each message, which fills the vectors; without it a
        // batch would be counted and its messages lost.
        HubClient::deliver_all(all);
    }
    void close_link() override {}
    std::string local_address() const override { return "test"; }
    std::vector<std::string> messages;
    std::vector<Delivery> deliveries;
    std::vector<Message> buffers;
    int batches = 0;
};

class FullStatePush : public testing::Test {
  protected:
    void SetUp() override {
        reset_stores();
        // Registering logs a line; the capture keeps it out of the test output.
        testing::internal::CaptureStdout();
        hub.f_Hub_Register(client);
        testing::internal::GetCapturedStdout();
        platform_os = "debian";
        platform_arch = "amd64";
        platform_version = "2.2.0";
        external_data_method = "direct";
        external_data_url = "";
        // The order here sets the order of the weather messages, and only these slugs are looked
        // up in the store.
        global_weather_points = {{"a", "tarny", {"1", "2"}, "S-1"},
                                 {"b", "open_meteo_com", {"1", "2"}, std::nullopt},
                                 {"c", "tarny", {"1", "2"}, "S-2"}};
    }
    void TearDown() override {
        hub.f_Hub_Unregister(client);
        reset_stores();
        global_weather_points.clear();
    }
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

// With the stores reset, the weather, accuracy and radar parts each append nothing, which leaves
// the platform part alone.
TEST_F(FullStatePush, BeforeAnyCollectionSendsOnlyPlatformAndDataSource) {
    platform_os = "";
    f_websock_send_TickerC_5sec();
    std::vector<std::string> expected = {
        R"({"platform_arch":"amd64"})",
        R"({"platform_version":"2.2.0"})",
        R"({"external_data_method":"direct"})",
        R"({"external_data_url":""})",
    };
    EXPECT_EQ(client->messages, expected);
}

TEST_F(FullStatePush, SendsEveryValueInOrder) {
    // Stored as c, then a, yet sent as a, then c, after the configured points. Point b has no text
    // and is skipped, and "other" is no configured slug.
    f_store_weather("c", make_weather_text(R"({"sensor_data":{"temp":2153}})"));
    f_store_weather("a", make_weather_text(R"({"x":1})"));
    f_store_weather("other", make_weather_text(R"({"never":"sent"})"));
    f_store_accuracy("9901");
    f_store_buienradar("data:image/png;base64,AAAA");
    external_data_url = "http://feeder:8084/api/data?a=1&b=<2>";
    f_websock_send_TickerC_5sec();
    std::vector<std::string> expected = {
        R"({"a":{"x":1}})",
        R"({"c":{"sensor_data":{"temp":2153}}})",
        R"({"accuracy":9901})",
        R"({"platform_os":"debian"})",
        R"({"platform_arch":"amd64"})",
        R"({"platform_version":"2.2.0"})",
        R"({"external_data_method":"direct"})",
        R"({"external_data_url":"http://feeder:8084/api/data?a=1&b=<2>"})",
        R"({"buienradar":"data:image/png;base64,AAAA"})",
    };
    EXPECT_EQ(client->messages, expected);
    // Every one is a state value that a browser which is behind may take only the latest of.
    EXPECT_EQ(client->deliveries, std::vector<Delivery>(expected.size(), Delivery::kLatest));
}

// A newcomer served alone gets exactly what a broadcast brings every browser, as one batch as
// well, and no other browser gets anything.
TEST_F(FullStatePush, ToOneConnectionIsTheBroadcastsStateForItAlone) {
    f_store_weather("a", make_weather_text(R"({"x":1})"));
    f_store_accuracy("12");
    f_store_buienradar("data:image/png;base64,AAAA");
    f_websock_send_TickerC_5sec();
    ASSERT_EQ(client->messages.size(), 8u);  // weather, accuracy, five platform, radar
    // The sender holds a `Hub::Batch` open, so all eight messages come in one `deliver_all` when
    // it ends.
    EXPECT_EQ(client->batches, 1);

    // Never registered with the hub, so whatever it records came from the direct call.
    auto newcomer = std::make_shared<RecordingClient>();
    send_full_state_to(*newcomer);
    EXPECT_EQ(newcomer->messages, client->messages);
    EXPECT_EQ(newcomer->deliveries, client->deliveries);
    // The radar message is last, hence `back()`. The other messages are built anew on each call,
    // so only this one can be the same buffer.
    EXPECT_EQ(newcomer->buffers.back(), client->buffers.back());  // the one radar buffer
    EXPECT_EQ(newcomer->batches, 1);
    EXPECT_EQ(client->messages.size(), 8u);
    EXPECT_EQ(client->batches, 1);
}

TEST_F(FullStatePush, EveryMessageIsValidJsonWhateverTheValuesHold) {
    // Upstream texts that are not exactly one JSON value are never placed bare in a message.
    f_store_weather("a", make_weather_text(""));
    // Placed bare this would give {"b":{"x":1},"injected":{"y":2}}: valid JSON, but with two
    // members. The member count below catches that where parsing alone would not.
    f_store_weather("b", make_weather_text(R"({"x":1},"injected":{"y":2})"));
    f_store_weather("c", make_weather_text("<html>502 Bad Gateway</html>"));
    f_store_buienradar("data:image/png; name=\"x\"\n;base64,AAAA");
    external_data_url = "quote\" backslash\\ newline\n";
    f_websock_send_TickerC_5sec();
    for (const auto& m : client->messages) {
        boost::system::error_code ec;
        auto value = boost::json::parse(m, ec);
        EXPECT_FALSE(ec) << m;
        EXPECT_EQ(value.as_object().size(), 1u) << m;
    }
    EXPECT_EQ(client->messages.size(), 6u);  // no weather message, five platform, one radar
    // Index 4 is the fifth platform message, after os, arch, version and method.
    EXPECT_EQ(client->messages[4], R"({"external_data_url":"quote\" backslash\\ newline\n"})");
}

TEST_F(FullStatePush, RadarMessageIsBuiltOncePerStoredImage) {
    // Returns the radar buffers received since the last call and clears the record, so each step
    // below counts only its own messages.
    auto radar_buffers = [&] {
        std::vector<Message> radar;
        for (const auto& buffer : client->buffers)
            if (buffer->starts_with(R"({"buienradar")")) radar.push_back(buffer);
        client->buffers.clear();
        return radar;
    };
    f_store_buienradar("data:image/png;base64,FIRST");
    f_websock_send_buienradar();
    f_websock_send_buienradar();
    auto first = radar_buffers();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], first[1]);  // the same buffer, not an equal copy

    // A new image, even with the same text, is a new message; so is the first after a reset.
    f_store_buienradar("data:image/png;base64,SECOND");
    f_store_buienradar("data:image/png;base64,SECOND");
    // Storing sends nothing by itself, so two stores and one send make one message.
    f_websock_send_buienradar();
    auto second = radar_buffers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(*second[0], R"({"buienradar":"data:image/png;base64,SECOND"})");
    // `first` still holds the old buffer, so the new one cannot have landed at the same address.
    EXPECT_NE(second[0], first[0]);

    reset_stores();
    f_websock_send_buienradar();
    EXPECT_TRUE(radar_buffers().empty());
}

}  // namespace
}  // namespace tarny
