// The full state on a browser's arrival, in the test process: what a new browser brings to
// the others, and how little a client that opens connections in a loop can make them receive.
#include "push/arrival_push.h"
#include "push/hub.h"
#include "store/settings.h"
#include "store/stores.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarny::test {
namespace {

using std::chrono::steady_clock;

const std::string kDataUri = "data:image/png;base64," + std::string(64 * 1024, 'A');
const std::string kRadar = R"({"buienradar":")" + kDataUri + "\"}";
const std::string kMarker = R"({"time":1})";
// What every new browser gets: the platform values of reset_server_globals and the image.
const std::vector<std::string> kFullState = {
    R"({"platform_os":"debian"})",     R"({"platform_arch":"amd64"})",
    R"({"platform_version":"2.2.0"})", R"({"external_data_method":"direct"})",
    R"({"external_data_url":""})",     kRadar,
};
constexpr int kChurners = 40;

class ArrivalPushTest : public testing::Test {
  protected:
    void SetUp() override {
        reset_server_globals();
        f_store_buienradar(kDataUri);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        server.reset();
        reset_stores();
    }

    // The messages of one full state, in order, as `client` receives them next.
    static std::vector<std::string> read_state(WsClient& client) {
        std::vector<std::string> got;
        for (size_t i = 0; i < kFullState.size(); ++i) {
            auto message = client.next();
            if (!message) break;
            got.push_back(*message);
        }
        return got;
    }

    struct Churn {
        std::vector<std::string> reader_received;  // everything, up to and with the marker
        int radar_messages = 0;                    // of those
        steady_clock::duration elapsed{};  // from before the reader arrived to the last arrival
    };

    // A browser reads while another client opens kChurners connections from the same
    // address, one after the other; most close at once, every eighth reads its full state
    // first. Ends once every arrival has been handled and the reader has all it was sent.
    Churn churn_beside_a_reader(NewConnectionPush mode) {
        server = std::make_unique<TestServer>(mode);
        CapturedStdout capture;
        Churn churn;
        const auto started = steady_clock::now();
        WsClient reader(server->port());
        EXPECT_EQ(read_state(reader), kFullState);
        for (int i = 0; i < kChurners; ++i) {
            WsClient churner(server->port());
            if (i % 8 == 7) {
                EXPECT_EQ(read_state(churner), kFullState) << "newcomer " << i;
            }
        }
        // An arrival leaves the hub only after its hook has run (or without running it, when
        // the handshake response could not be written).
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 1; }));
        churn.elapsed = steady_clock::now() - started;
        // The hub hands messages to a connection in order: past the marker, nothing is owed.
        hub.f_Hub_Broadcast(kMarker);
        EXPECT_TRUE(reader.wait_for(kMarker));
        churn.reader_received = reader.received();
        churn.radar_messages = static_cast<int>(
            std::count(churn.reader_received.begin(), churn.reader_received.end(), kRadar));
        capture.take();
        return churn;
    }

    static constexpr int kChurners = 40;
    std::unique_ptr<TestServer> server;
};

TEST_F(ArrivalPushTest, EveryoneModeASecondBrowserBringsTheFullStateToTheFirst) {
    server = std::make_unique<TestServer>(NewConnectionPush::kEveryone);
    CapturedStdout capture;
    {
        WsClient first(server->port());
        EXPECT_EQ(read_state(first), kFullState);
        WsClient second(server->port());
        EXPECT_EQ(read_state(second), kFullState);
        EXPECT_EQ(read_state(first), kFullState);
    }
    capture.take();
}

TEST_F(ArrivalPushTest, EveryoneModeChurnFromOneAddressReachesOthersOnlyAsTheBucketAllows) {
    const Churn churn = churn_beside_a_reader(NewConnectionPush::kEveryone);
    // Every arrival from the address, the reader's own among them, took a token or served
    // only its newcomer.
    const auto allowed = ArrivalPush::kBurst + churn.elapsed / ArrivalPush::kRefill;
    EXPECT_LE(churn.radar_messages, allowed)
        << kChurners << " arrivals in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(churn.elapsed).count() << " ms";
    // Its own, and at least the last of the broadcasts the burst allowed.
    EXPECT_GE(churn.radar_messages, 2);
}

TEST_F(ArrivalPushTest, NewcomerModeArrivalsBringTheOthersNothing) {
    const Churn churn = churn_beside_a_reader(NewConnectionPush::kNewcomer);
    std::vector<std::string> expected = kFullState;  // its own, and nothing after it
    expected.push_back(kMarker);
    EXPECT_EQ(churn.reader_received, expected);
    EXPECT_EQ(churn.radar_messages, 1);
}

}  // namespace
}  // namespace tarny::test
