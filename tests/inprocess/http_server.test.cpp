// The HTTP server in the test process: request limits, HEAD, the request log and the
// graceful shutdown.
#include "push/hub.h"
#include "store/stores.h"
#include "support/raw_socket.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>

namespace tarny::test {
namespace {

class HttpServerTest : public testing::Test {
  protected:
    void SetUp() override { reset_server_globals(); }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        reset_stores();
    }
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    unsigned short port() { return server->port(); }
};

// Every route answers HEAD with the status and headers its GET gets, and no body.
TEST_F(HttpServerTest, HeadAnswersAsGetWouldWithoutTheBody) {
    CapturedStdout capture;  // the refused handshakes' lines
    const char* targets[] = {"/api/data",
                             "/ws",
                             "/",
                             "/settings",
                             "/api/data/",
                             "/index.html",
                             "/assets/index-AbCd1234.js",
                             "/favicon.svg"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        auto get = http_get(port(), target);
        auto head = http_get(port(), target, true);
        ASSERT_NE(get.status, 0u);
        EXPECT_EQ(head.status, get.status);
        for (const char* name : {"Content-Type", "Content-Length", "Location"}) {
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        }
        EXPECT_EQ(head.body, "");
    }
    EXPECT_EQ(http_get(port(), "/api/data", true).header("Content-Type"),
              "application/json; charset=utf-8");
    // A HEAD with every header of a handshake is still no WebSocket.
    std::string head_upgrade(kWebSocketUpgrade);
    head_upgrade.replace(0, 3, "HEAD");
    auto refused = http_exchange(port(), head_upgrade);
    EXPECT_EQ(refused.status, 405u);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(hub.client_count(), 0u);
    std::string log = capture.take();
    EXPECT_NE(log.find("wsHandler() Error upgrading: websocket: the client is not using the "
                       "websocket protocol: request method is not GET"),
              std::string::npos)
        << log;
}

// The connection cap: the wanted number, or what the open-file limit leaves beside the
// descriptors kept for the rest of the process, and never fewer than a handful.
TEST(ConnectionCap, FollowsTheOpenFileLimit) {
    struct Case {
        std::size_t wanted;
        std::uint64_t open_file_limit;
        std::size_t cap;
    };
    const std::size_t reserve = HttpServer::kReservedDescriptors;
    const Case cases[] = {
        {4096, UINT64_MAX, 4096},
        {4096, 1'048'576, 4096},
        {4096, 4096 + reserve, 4096},
        {4096, 4095 + reserve, 4095},
        {4096, 1024, 1024 - reserve},
        {4096, reserve + 1, HttpServer::kMinConnections},
        {4096, 10, HttpServer::kMinConnections},
        {100, 1024, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wanted << " under " << c.open_file_limit);
        EXPECT_EQ(connection_cap(c.wanted, c.open_file_limit), c.cap);
    }
    // The server takes the process's own limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::uint64_t current = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    TestServer server;
    EXPECT_EQ(server.server().connection_cap(), connection_cap(4096, current));
}

// A shutdown with requests half sent (their heads not yet due) still ends within its bound:
// the wait gives up at the deadline and the server stops at once.
TEST_F(HttpServerTest, ShutdownWithHalfSentRequestsEndsWithinTheBound) {
    CapturedStdout capture;
    std::vector<RawSocket> half;
    for (int i = 0; i < 20; ++i) {
        half.emplace_back(port());
        ASSERT_TRUE(half.back().send_bytes("GET /api/data HTTP/1.1\r\nHost: x\r\n"));
    }
    ASSERT_TRUE(wait_until([&] { return server->server().open_connections() == 20; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server->server().shutdown(std::chrono::seconds(2)), "context deadline exceeded");
    server->server().stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // Every connection ends with the server (as they do when the process ends).
    server.reset();
    for (auto& s : half) {
        bool closed = false;
        s.read_until_closed(std::chrono::seconds(2), closed);
        EXPECT_TRUE(closed);
    }
    capture.take();
}

TEST_F(HttpServerTest, OversizedAndMalformedRequestsAreRefusedAndClosed) {
    std::string big_header =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
    EXPECT_EQ(http_exchange(port(), big_header).status, 431u);
    std::string big_body =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b');
    EXPECT_EQ(http_exchange(port(), big_body).status, 413u);
    EXPECT_EQ(http_exchange(port(), "GARBAGE\r\n\r\n").status, 400u);
    EXPECT_EQ(http_exchange(port(), "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n").status, 400u);
    // and the server goes on
    EXPECT_EQ(http_get(port(), "/").status, 200u);
}

TEST_F(HttpServerTest, RequestLogEscapesControlCharactersOfThePath) {
    CapturedStdout capture;
    http_get(port(), "/x%0a%1b[31mforged");
    std::string log = capture.take();
    EXPECT_NE(log.find("| GET \"/x\\x0a\\x1b[31mforged\"\n"), std::string::npos) << log;
}

TEST_F(HttpServerTest, GracefulShutdownClosesIdleConnectionsAndLeavesWebSockets) {
    CapturedStdout capture;
    WsClient browser(port());
    ASSERT_TRUE(browser.wait_for(R"({"external_data_url":""})"));
    // an idle keep-alive connection
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket idle(ioc);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server->server().shutdown(std::chrono::seconds(5)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // the WebSocket still works after the HTTP side shut down
    hub.f_Hub_Broadcast(std::string(R"({"time":9})"));
    EXPECT_TRUE(browser.wait_for(R"({"time":9})"));
    // no new connections are accepted
    EXPECT_EQ(http_get(port(), "/").status, 0u);
    server.reset();
    capture.take();
}

}  // namespace
}  // namespace tarny::test
