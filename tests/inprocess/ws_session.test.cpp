// The WebSocket endpoint in the test process: the handshake's answers, the full-state push
// on each new connection, and how a connection that falls behind or stalls is treated.
#include "net/ws_session.h"
#include "net/http_server.h"
#include "net/routes.h"
#include "push/hub.h"
#include "push/snapshot.h"
#include "status/counters.h"
#include "status_report.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/raw_socket.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarny::test {
namespace {

// The browsers dropped since `before`, by reason: queue bound, write limit, idle limit,
// protocol error.
std::vector<std::uint64_t> dropped_since(const CounterValues& before) {
    const CounterValues now = read_counters();
    std::vector<std::uint64_t> dropped;
    for (std::size_t i = 0; i < now.browsers_dropped.size(); ++i)
        dropped.push_back(now.browsers_dropped[i] - before.browsers_dropped[i]);
    return dropped;
}

// A text message as the server frames it: FIN, unmasked, the shortest length form.
std::string server_text_frame(const std::string& payload) {
    std::string frame = "\x81";
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(size);
    } else if (size <= 0xffff) {
        frame += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    }
    return frame + payload;
}

class WsSessionTest : public testing::Test {
  protected:
    void SetUp() override {
        reset_server_globals({{"oak7_binnen", "tarny", {"52.10", "5.10"}, "S-001-002"}});
    }
    void TearDown() override {
        // Connections of this test must be gone before the next one starts.
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        global_weather_points.clear();
        reset_stores();
    }
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    unsigned short port() { return server->port(); }
};

TEST_F(WsSessionTest, NewConnectionAndEveryOtherGetTheFullState) {
    f_store_weather("oak7_binnen", make_weather_text(R"({"sensor_data":{"temp":2153}})"));
    f_store_accuracy("12");
    const std::vector<std::string> full_state = {
        R"({"oak7_binnen":{"sensor_data":{"temp":2153}}})",
        R"({"accuracy":12})",
        R"({"platform_os":"debian"})",
        R"({"platform_arch":"amd64"})",
        R"({"platform_version":"2.2.0"})",
        R"({"external_data_method":"direct"})",
        R"({"external_data_url":""})",
    };
    auto read_state = [&](WsClient& client) {
        std::vector<std::string> got;
        for (size_t i = 0; i < full_state.size(); ++i) {
            auto m = client.next();
            if (!m) break;
            got.push_back(*m);
        }
        return got;
    };
    CapturedStdout capture;
    WsClient first(port());
    EXPECT_EQ(read_state(first), full_state);
    WsClient second(port());
    EXPECT_EQ(read_state(second), full_state);
    EXPECT_EQ(read_state(first), full_state);  // the newcomer's arrival pushes to everybody
    std::string log = capture.take();
    std::string registered =
        "Hub.f_Hub_Register(conn) with LocalAddr: 127.0.0.1:" + std::to_string(port()) + " \n";
    EXPECT_NE(log.find(registered), std::string::npos) << log;
}

TEST_F(WsSessionTest, BrowserMessagesAreIgnoredAndClosingUnregisters) {
    CapturedStdout capture;
    {
        WsClient client(port());
        ASSERT_TRUE(client.wait_for(R"({"external_data_url":""})"));
        client.send_text("hello server");
        hub.f_Hub_Broadcast(std::string(R"({"time":5})"));
        EXPECT_EQ(client.next(), R"({"time":5})");
        EXPECT_FALSE(client.closed());
    }
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 0; }));
    std::string log = capture.take();
    EXPECT_NE(log.find("wsHandler() Client disconnected or error: "), std::string::npos) << log;
    EXPECT_NE(log.find(" | 101 | "), std::string::npos) << log;  // logged when it ended
}

TEST_F(WsSessionTest, FailedUpgradesAreAnsweredAndLogged) {
    struct Case {
        std::string headers;
        unsigned status;
    };
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    const Case cases[] = {
        {"", 400},
        {upgrade + key, 400},                                   // no version
        {upgrade + "Sec-WebSocket-Version: 8\r\n" + key, 400},  // wrong version
        {upgrade + "Sec-WebSocket-Version: 13\r\n", 400},       // no key
        {upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: short\r\n", 400},
        {upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: http://evil.example\r\n", 403},
        {upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: http://127.0.0.2:8084\r\n",
         403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        CapturedStdout capture;
        auto answer = http_exchange(
            port(), "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8084\r\n" + c.headers + "\r\n");
        std::string log = capture.take();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Sec-WebSocket-Version"), "13");
        EXPECT_NE(log.find("wsHandler() Error upgrading: "), std::string::npos);
        EXPECT_EQ(hub.client_count(), 0u);
    }
}

TEST_F(WsSessionTest, OriginOfThisHostOnAnyPortIsAccepted) {
    CapturedStdout capture;
    WsClient same_host(port(), "/ws", "http://127.0.0.1:5173");
    EXPECT_TRUE(same_host.wait_for(R"({"external_data_url":""})"));
    capture.take();
}

// The "on open" hook, which the server fills with the full-state push, runs once for each
// connection that opens and only once it is registered, so its own broadcast reaches the
// newcomer first; a refused handshake runs nothing.
TEST(WsSessionOnOpen, RunsOncePerOpenedConnectionAfterItIsRegistered) {
    reset_server_globals();
    std::atomic<int> opened{0};
    const auto files = sample_application_files();
    FileTree tree(files);
    CapturedStdout capture;
    Router router = make_router(
        tree, {make_snapshot_json,
               [&opened](const auto&, const auto&) {
                   hub.f_Hub_Broadcast(R"({"opened":)" + std::to_string(++opened) + "}");
               },
               make_health_report, [] { return make_metrics_text({}); }});
    HttpServer server(router);
    ASSERT_EQ(server.listen("0"), std::nullopt);
    server.start(2);
    {
        WsClient first(server.port());
        EXPECT_EQ(first.next(), R"({"opened":1})");
        WsClient second(server.port());
        EXPECT_EQ(second.next(), R"({"opened":2})");
        EXPECT_EQ(first.next(), R"({"opened":2})");
        auto refused = http_exchange(
            server.port(),
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: http://evil.example\r\n\r\n");
        EXPECT_EQ(refused.status, 403u);
        hub.f_Hub_Broadcast(std::string(R"({"time":1})"));
        EXPECT_EQ(first.next(), R"({"time":1})");  // nothing in between from the refused one
    }
    EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
    server.stop();
    capture.take();
    EXPECT_EQ(opened, 2);
    reset_stores();
}

// A peer that sends requests ahead of its upgrade and reads none of the answers: the upgrade's
// response waits behind them (the connection's send buffer shrinks as it becomes a WebSocket)
// and is held to the write limit, as a frame is. The connection then ends, logged as a failed
// upgrade, and never counts as a connected browser again.
TEST_F(WsSessionTest, AnUpgradeBehindUnreadAnswersEndsAtTheWriteLimit) {
    // The kernel appends a short write to the last unsent segment when that has room, however
    // full the buffer: each answer is sized to end on a 64-KiB boundary, so the response to the
    // upgrade needs a segment of its own and waits.
    constexpr std::size_t kAnswer = 256 * 1024;
    const std::string request = "GET /assets/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A first server tells the size of the answer's head; the second serves the sized asset
    // (the first may still be writing its own when this one is made).
    static const std::string probe_asset(kAnswer / 2, 'x');
    std::vector<EmbeddedFile> files = sample_application_files();
    files.push_back({"assets/large.bin", probe_asset});
    server = std::make_unique<TestServer>(files);
    HttpAnswer probe = http_exchange(port(), request);
    ASSERT_EQ(probe.status, 200u);
    std::size_t head_size = 0;
    {
        RawSocket s(port());
        s.send_bytes(request);
        head_size = s.read_header_block(std::chrono::seconds(5)).size();
    }
    ASSERT_GT(head_size, 0u);
    static std::string sized_asset;
    sized_asset.assign(kAnswer - head_size, 'x');  // the same number of digits in its length
    files.back().data = sized_asset;
    server.reset();
    server = std::make_unique<TestServer>(files);

    CapturedStdout capture;
    const CounterValues before = read_counters();
    RawSocket peer(port(), ConnectOptions{.receive_buffer = 4096});
    ASSERT_TRUE(peer.ok());
    std::string requests;
    for (int i = 0; i < 6; ++i)
        requests += request;
    ASSERT_TRUE(peer.send_bytes(requests + std::string(kWebSocketUpgrade)));
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; }, std::chrono::seconds(5)))
        << "the answers ahead of the upgrade did not fit the server's buffers";
    const auto registered = std::chrono::steady_clock::now();
    WsClient browser(port());
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 2; }));
    const auto next_time = [&browser] {
        while (auto m = browser.next()) {
            if (m->starts_with(R"({"time":)")) return *m;
        }
        return std::string("(nothing)");
    };
    hub.f_Hub_Broadcast(std::string(R"({"time":1})"));
    EXPECT_EQ(next_time(), R"({"time":1})");

    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; },
                           WsSession::kWriteTimeout + std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - registered,
              WsSession::kWriteTimeout + std::chrono::seconds(1));
    EXPECT_TRUE(wait_until([&] { return server->server().open_connections() == 1; }));
    EXPECT_EQ(dropped_since(before), (std::vector<std::uint64_t>{0, 1, 0, 0}));
    hub.f_Hub_Broadcast(std::string(R"({"time":2})"));
    EXPECT_EQ(next_time(), R"({"time":2})");
    EXPECT_EQ(hub.client_count(), 1u);
    std::string log = capture.take();
    EXPECT_EQ(count_of(log, "wsHandler() Error upgrading: "), 1u) << log;
    EXPECT_EQ(count_of(log, "| 400 |"), 1u) << log;
}

TEST_F(WsSessionTest, AStalledBrowserIsClosedWhileOthersGetEveryMessage) {
    CapturedStdout capture;
    const CounterValues before = read_counters();
    WsClient healthy(port());
    ASSERT_TRUE(healthy.wait_for(R"({"external_data_url":""})"));
    StalledClient stalled(port());
    ASSERT_TRUE(healthy.wait_for(R"({"external_data_url":""})"));  // the stalled one's push
    ASSERT_EQ(hub.client_count(), 2u);

    // Far more than the queue bound and every socket buffer can hold, at the pace the
    // healthy browser reads.
    const std::string big(1024 * 1024, 'r');
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) {
        std::string message = R"({"n":)" + std::to_string(i) + R"(,"pad":")" + big + "\"}";
        hub.f_Hub_Broadcast(message);
        ASSERT_EQ(healthy.next(), message) << i;
    }
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; }));
    hub.f_Hub_Broadcast(std::string(R"({"time":7})"));
    EXPECT_EQ(healthy.next(), R"({"time":7})");
    std::string log = capture.take();
    EXPECT_NE(log.find("Error sending to client: outgoing queue full"), std::string::npos) << log;
    EXPECT_NE(log.find("wsHandler() Client disconnected or error: "), std::string::npos);
    EXPECT_EQ(dropped_since(before), (std::vector<std::uint64_t>{1, 0, 0, 0}));
}

TEST_F(WsSessionTest, AWriteThatDoesNotFinishInTenSecondsClosesTheConnection) {
    using std::chrono::steady_clock;
    CapturedStdout capture;
    StalledClient stalled(port());
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; }));
    // Its first writes, the full-state push, finished; the one that follows comes later, so
    // a limit counted from an earlier write would close the connection too soon.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Within the queue's bounds, beyond what the socket buffers of both sides hold.
    std::string message(6 * 1024 * 1024, 'x');
    const CounterValues before = read_counters();
    auto stuck_since = steady_clock::now();  // the write may begin before the call returns
    hub.f_Hub_Broadcast(std::move(message));
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 0; }, std::chrono::seconds(20)));
    auto stuck_for = steady_clock::now() - stuck_since;
    std::string log = capture.take();
    EXPECT_GE(stuck_for, WsSession::kWriteTimeout) << log;
    EXPECT_NE(log.find("Error sending to client: write not finished after 10s; closing the "
                       "connection"),
              std::string::npos)
        << log;
    EXPECT_EQ(dropped_since(before), (std::vector<std::uint64_t>{0, 1, 0, 0}));
}

// A browser on a slow link takes a large frame a piece at a time, for longer than the write
// limit: it keeps its connection, gets the frame whole and what follows it.
TEST_F(WsSessionTest, AReaderThatKeepsTakingBytesOutlastsTheWriteLimit) {
    using std::chrono::steady_clock;
    using namespace std::chrono_literals;
    namespace net = boost::asio;
    CapturedStdout capture;
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), port()});
    socket.set_option(net::socket_base::receive_buffer_size(16 * 1024));
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    net::write(socket, net::buffer(handshake));
    std::string received;
    auto read_some = [&] {
        char chunk[2048];
        received.append(chunk, socket.read_some(net::buffer(chunk)));
    };
    const std::string last_of_push = R"({"external_data_url":""})";
    while (received.find(last_of_push) == std::string::npos)
        read_some();
    received.clear();

    // 40 KB a second: what the kernel buffers of both sides hold (about 160 KB) is taken in
    // the first seconds, the rest of the frame only in the next twelve. Now and then an
    // unasked pong, as a browser's answers to pings keep it from being idle.
    const CounterValues before = read_counters();
    const std::string large = R"({"n":")" + std::string(640 * 1024, 'r') + "\"}";
    const std::string after = R"({"time":8})";
    const auto sent = steady_clock::now();
    hub.f_Hub_Broadcast(large);
    hub.f_Hub_Broadcast(after);
    const std::string wanted = server_text_frame(large) + server_text_frame(after);
    for (int round = 0; received.size() < wanted.size() && steady_clock::now() - sent < 60s;
         ++round) {
        char chunk[4096];
        const size_t size = std::min(sizeof chunk, wanted.size() - received.size());
        received.append(chunk, net::read(socket, net::buffer(chunk, size)));
        if (round % 25 == 0) net::write(socket, net::buffer(client_frame(kPongFrame, "")));
        std::this_thread::sleep_for(100ms);
    }
    const auto took = steady_clock::now() - sent;
    EXPECT_GT(took, WsSession::kWriteTimeout + 2s) << "read too fast to test the limit";
    EXPECT_TRUE(received == wanted) << received.size() << " of " << wanted.size() << " bytes";
    EXPECT_EQ(hub.client_count(), 1u);
    EXPECT_EQ(dropped_since(before), (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(capture.take().find("Error sending to client"), std::string::npos);
}

TEST_F(WsSessionTest, ALargeMessageGoesOutAsOneUnfragmentedFrame) {
    const std::string data_uri = "data:image/png;base64," + std::string(400 * 1024, 'A');
    f_store_buienradar(data_uri);
    const std::string radar = R"({"buienradar":")" + data_uri + "\"}";
    testing::internal::CaptureStdout();
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(handshake));
    std::string response;
    while (response.find("\r\n\r\n") == std::string::npos) {
        char c = 0;
        boost::asio::read(socket, boost::asio::buffer(&c, 1));
        response += c;
    }
    ASSERT_TRUE(response.starts_with("HTTP/1.1 101")) << response;

    // Frames as they come on the wire, up to the radar message: each must be a whole text
    // message in one frame (FIN set, opcode 1), the radar message with its full length.
    for (int frame = 0; frame < 20; ++frame) {
        unsigned char head[2];
        boost::asio::read(socket, boost::asio::buffer(head));
        EXPECT_EQ(head[0], 0x81) << "frame " << frame << " is not a final text frame";
        uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            unsigned char ext[8];
            size_t n = length == 126 ? 2 : 8;
            boost::asio::read(socket, boost::asio::buffer(ext, n));
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = length << 8 | ext[i];
        }
        std::string payload(length, '\0');
        boost::asio::read(socket, boost::asio::buffer(payload));
        if (payload.starts_with(R"({"buienradar")")) {
            EXPECT_EQ(payload, radar);
            break;
        }
        ASSERT_EQ(head[0], 0x81);
        ASSERT_LT(frame, 19) << "no radar message";
    }
    socket.close();
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace tarny::test
