// The whole server in the test process: routes, the snapshot, the WebSocket endpoint.
#include "net/ws_session.h"
#include "push/hub.h"
#include "push/push.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

namespace tarny::test {
namespace {

// Runs the complete server for each test, with one weather point configured. The hub, the stores
// and the point list are globals, so TearDown must leave them empty for the next test.
class ServerTest : public testing::Test {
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
    // A member, so the server is still running while TearDown waits for its connections to end; it
    // is destroyed after that.
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    unsigned short port() { return server->port(); }
};

// ---- routes ----

TEST_F(ServerTest, RouteTableAnswersAsAStandardFileServerWithIndexFallback) {
    const std::string index =
        "<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>";
    // An empty content_type and a missing body mean "not checked". The location is compared in
    // every row, so an empty one demands that there is no redirect target.
    struct Case {
        std::string request_line;
        unsigned status;
        std::string content_type;
        std::string location;
        std::optional<std::string> body;
    };
    // Existing files are served as they are, a directory without its slash is redirected, and
    // nearly everything else gets the index page. Names are matched with case, so ".JS" falls
    // back. Paths with ".." or a doubled slash are not tidied up into a file that exists:
    // "/assets/../favicon.svg" gives the index page, not the icon. A full URL in the request line
    // is served by its path.
    const Case cases[] = {
        {"GET / HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /index.html HTTP/1.1", 301, "", "./", std::nullopt},
        {"GET /settings HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /a/b/c?x=1 HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /assets HTTP/1.1", 301, "", "assets/", std::nullopt},
        {"GET /assets/deeper HTTP/1.1", 301, "", "deeper/", std::nullopt},
        {"GET /assets/ HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /assets/index-AbCd1234.js HTTP/1.1", 200, "text/javascript; charset=utf-8", "",
         "console.log('app');"},
        {"GET /assets/index-EfGh5678.css HTTP/1.1", 200, "text/css; charset=utf-8", "",
         "html{color:#fff}"},
        {"GET /favicon.svg HTTP/1.1", 200, "image/svg+xml", "", std::nullopt},
        {"GET /assets/Menlo_Regular-Xy12Ab34.ttf HTTP/1.1", 200, "font/ttf", "", std::nullopt},
        {"GET /assets/index-AbCd1234.JS HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        // nothing outside the tree, however the path is written
        {"GET /../etc/passwd HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /assets/../favicon.svg HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET //favicon.svg HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET http://evil.example/favicon.svg HTTP/1.1", 200, "image/svg+xml", "", std::nullopt},
        {"GET /%zz HTTP/1.1", 400, "text/plain; charset=utf-8", "", std::nullopt},
        // the two routes: exact, with case, GET only, one trailing slash corrected
        {"GET /api/data/ HTTP/1.1", 301, "text/html; charset=utf-8", "/api/data", std::nullopt},
        {"GET /ws/ HTTP/1.1", 301, "text/html; charset=utf-8", "/ws", std::nullopt},
        {"GET /api/data// HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /API/DATA HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"POST /api/data HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"DELETE /ws HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /api/data HTTP/1.1", 200, "application/json; charset=utf-8", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        // The request line is sent exactly as written in the table, so no client can normalise the
        // path before the server sees it. The zero Content-Length tells the server that the POST
        // and DELETE rows have no body.
        auto answer = http_exchange(
            port(), c.request_line + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(answer.status, c.status);
        if (!c.content_type.empty()) {
            EXPECT_EQ(answer.header("Content-Type"), c.content_type);
        }
        EXPECT_EQ(answer.header("Location"), c.location);
        if (c.body) {
            EXPECT_EQ(answer.body, *c.body);
        }
        // the tree's files carry no time: no Last-Modified, and we add no caching headers
        EXPECT_EQ(answer.header("Last-Modified"), "");
        EXPECT_EQ(answer.header("Cache-Control"), "");
    }
}

// The snapshot route answers GET only, so HEAD falls through to the index page. Its Content-Length
// must be that of the page a GET of "/" returns, although no body follows.
TEST_F(ServerTest, HeadAnswersHeadersWithoutBody) {
    auto head = http_get(port(), "/api/data", true);
    auto get = http_get(port(), "/");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");  // the index page
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
}

// The file has ten bytes, numbered 0 to 9, and both ends of a range are included: "2-4" is three
// bytes. "-3" asks for the last three, so it starts at 10 - 3 = 7. An end past the file is cut to
// 9, but a start at 10 lies outside and gives 416.
TEST_F(ServerTest, ByteRangesOfAFile) {
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // The length is given because the first byte is zero, which would make a plain literal an
    // empty string.
    const std::string all("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10);
    const Case cases[] = {
        {"bytes=2-4", 206, "bytes 2-4/10", all.substr(2, 3)},
        {"bytes=7-", 206, "bytes 7-9/10", all.substr(7)},
        {"bytes=-3", 206, "bytes 7-9/10", all.substr(7)},
        {"bytes=5-100", 206, "bytes 5-9/10", all.substr(5)},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=4-2", 200, "", all},      // malformed: the whole file
        {"items=0-1", 200, "", all},      // another unit: the whole file
        {"bytes=0-1,4-5", 200, "", all},  // several ranges: the whole file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto answer = http_exchange(
            port(),
            "GET /assets/deeper/data.bin HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Range"), c.content_range);
        // The body of a 416 answer is left open; its status and Content-Range are what count.
        if (c.status != 416) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
}

TEST_F(ServerTest, MissingIndexPageIsA500WhileFilesStillServe) {
    // The first server must be gone before its replacement is built, and the file list is handed
    // over at construction.
    server.reset();
    auto files = sample_application_files();
    files.erase(files.begin());  // no index.html
    server = std::make_unique<TestServer>(files);
    CapturedStdout capture;
    auto answer = http_get(port(), "/settings");
    auto icon = http_get(port(), "/favicon.svg");
    std::string log = capture.take();
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "HTML Error: index.html not found in embedded assets");
    // The client gets a fixed text, while the log line goes on with the cause after "Err:".
    EXPECT_NE(log.find("❌ SPA Fallback Error: index.html missing from sub-filesystem! Err: "),
              std::string::npos);
    EXPECT_EQ(icon.status, 200u);
}

// Each refusal has its own status: 431 for headers, 413 for a body, 400 for text that is not valid
// HTTP. The last request shows that refusing these did not harm the server.
TEST_F(ServerTest, OversizedAndMalformedRequestsAreRefusedAndClosed) {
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

// The path is percent-decoded before it is logged, so %0a and %1b become a real line feed and
// escape byte. They must appear as \x0a and \x1b, which keeps the entry on one line and the
// terminal unchanged.
TEST_F(ServerTest, RequestLogEscapesControlCharactersOfThePath) {
    CapturedStdout capture;
    http_get(port(), "/x%0a%1b[31mforged");
    std::string log = capture.take();
    EXPECT_NE(log.find("| GET \"/x\\x0a\\x1b[31mforged\"\n"), std::string::npos) << log;
}

// ---- /api/data ----

TEST_F(ServerTest, SnapshotIsTheExactDocument) {
    // Compares the text byte for byte, so the order of the keys, the spacing and the escapes are
    // all part of the contract. The first request sees the state before anything is stored, the
    // second one the changes made in between.
    auto first = http_get(port(), "/api/data");
    // The J delimiter is needed because the text contains a closing bracket followed by a quote,
    // which would end a plain raw string.
    EXPECT_EQ(
        first.body,
        R"J({"accuracy":"","buienradar":"data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)",)J"
        R"("external_data_method":"direct","external_data_url":"","platform_arch":"amd64",)"
        R"("platform_os":"debian","platform_version":"2.2.0","weather":{"key":"value"}})");

    f_store_accuracy("14");
    // Storing an image must not alter the document, which carries a fixed text in its place.
    f_store_buienradar("data:image/png;base64,ignored");
    external_data_url = "http://a/b?c=1&d=2";
    f_store_weather("vorn_kelder", make_weather_text("{\"t\":\"<script>\\\"x\"}\n\t\x01\xff"));
    // Keys are ordered by byte value, so the capital B sorts before "key" and "vorn_kelder".
    f_store_weather("B_upper", make_weather_text("{}"));
    auto answer = http_get(port(), "/api/data");
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        answer.body,
        R"J({"accuracy":"14","buienradar":"data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)",)J"
        R"("external_data_method":"direct","external_data_url":"http://a/b?c=1\u0026d=2",)"
        R"("platform_arch":"amd64","platform_os":"debian","platform_version":"2.2.0",)"
        R"("weather":{"B_upper":"{}","key":"value",)"
        R"("vorn_kelder":"{\"t\":\"\u003cscript\u003e\\\"x\"}\n\t\u0001\ufffd"}})");
}

// ---- WebSocket ----

TEST_F(ServerTest, NewConnectionAndEveryOtherGetTheFullState) {
    // Stored before anybody connects, so the values can only reach the clients through the push on
    // connecting.
    f_store_weather("oak7_binnen", make_weather_text(R"({"sensor_data":{"temp":2153}})"));
    f_store_accuracy("12");
    // The messages in the order they must arrive. Unlike in the snapshot, the weather document is
    // embedded as an object and not as a string, and the accuracy is a number. No image is stored,
    // so no radar message is expected.
    const std::vector<std::string> full_state = {
        R"({"oak7_binnen":{"sensor_data":{"temp":2153}}})",
        R"({"accuracy":12})",
        R"({"platform_os":"debian"})",
        R"({"platform_arch":"amd64"})",
        R"({"platform_version":"2.2.0"})",
        R"({"external_data_method":"direct"})",
        R"({"external_data_url":""})",
    };
    // Reads as many messages as the full state has and stops early if one does not come, so that
    // the comparison shows what was received.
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
    // Its registration triggers a second push, which the first client has to receive as well.
    WsClient second(port());
    EXPECT_EQ(read_state(second), full_state);
    EXPECT_EQ(read_state(first), full_state);  // the newcomer's arrival pushes to everybody
    std::string log = capture.take();
    // The logged address is the server's end of the connection, so its port is the listening port.
    std::string registered =
        "Hub.f_Hub_Register(conn) with LocalAddr: 127.0.0.1:" + std::to_string(port()) + " \n";
    EXPECT_NE(log.find(registered), std::string::npos) << log;
}

TEST_F(ServerTest, BrowserMessagesAreIgnoredAndClosingUnregisters) {
    CapturedStdout capture;
    {
        WsClient client(port());
        // This is the last message of the full state; once it is read, anything that follows was
        // caused by the test.
        ASSERT_TRUE(client.wait_for(R"({"external_data_url":""})"));
        client.send_text("hello server");
        hub.f_Hub_Broadcast(std::string(R"({"time":5})"));
        // The broadcast must be the very next message, which shows that the client's text caused
        // neither an answer nor an echo.
        EXPECT_EQ(client.next(), R"({"time":5})");
        EXPECT_FALSE(client.closed());
    }
    // The block above destroyed the client. Waiting for the hub to drop it gives the server time
    // to notice before the log is examined.
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 0; }));
    std::string log = capture.take();
    EXPECT_NE(log.find("wsHandler() Client disconnected or error: "), std::string::npos) << log;
    EXPECT_NE(log.find(" | 101 | "), std::string::npos) << log;  // logged when it ended
}

// Each row breaks one requirement of the handshake and keeps the ones checked before it. Missing
// or wrong headers give 400, while a complete handshake from a foreign origin gives 403.
TEST_F(ServerTest, FailedUpgradesAreAnsweredAndLogged) {
    struct Case {
        std::string headers;
        unsigned status;
    };
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    // The last row has the same port as the Host header but another address, so a matching port is
    // not enough.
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
        // A new capture for each row, so an error line from an earlier one cannot satisfy the
        // check.
        CapturedStdout capture;
        auto answer = http_exchange(
            port(), "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8084\r\n" + c.headers + "\r\n");
        std::string log = capture.take();
        EXPECT_EQ(answer.status, c.status);
        // The supported version is named in all refusals, also where the version was not the
        // problem.
        EXPECT_EQ(answer.header("Sec-WebSocket-Version"), "13");
        EXPECT_NE(log.find("wsHandler() Error upgrading: "), std::string::npos);
        // A refused connection must never have reached the hub.
        EXPECT_EQ(hub.client_count(), 0u);
    }
}

// Only the host part of the origin has to match: port 5173 is not the server's port, yet the
// connection is accepted and gets its full state.
TEST_F(ServerTest, OriginOfThisHostOnAnyPortIsAccepted) {
    CapturedStdout capture;
    WsClient same_host(port(), "/ws", "http://127.0.0.1:5173");
    EXPECT_TRUE(same_host.wait_for(R"({"external_data_url":""})"));
    capture.take();
}

// A client that completes the handshake and then never reads again.
class StalledClient {
  public:
    // Works with blocking calls, so once the constructor returns the server has begun its answer
    // to the handshake. Nothing is read after that, and the data pushed by the server stays in the
    // socket buffers.
    explicit StalledClient(unsigned short port) : socket_(ioc_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // A small receive buffer so the server's writes back up soon.
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        std::string handshake =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(handshake));
        // Twelve bytes are exactly the length of "HTTP/1.1 101". They are read to wait for the
        // answer and are not compared.
        char status[12];
        boost::asio::read(socket_, boost::asio::buffer(status));
    }

  private:
    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
};

// One client that stops reading must not hold up the others. Its queue fills until the server
// closes it, while the healthy client receives every message in order.
TEST_F(ServerTest, AStalledBrowserIsClosedWhileOthersGetEveryMessage) {
    CapturedStdout capture;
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
        // Reading each message before sending the next keeps the healthy client's own queue short;
        // otherwise it could be closed for the same reason as the stalled one.
        ASSERT_EQ(healthy.next(), message) << i;
    }
    // Only the stalled client may be gone: a count of zero would mean that the healthy one was
    // dropped as well.
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; }));
    hub.f_Hub_Broadcast(std::string(R"({"time":7})"));
    EXPECT_EQ(healthy.next(), R"({"time":7})");
    std::string log = capture.take();
    EXPECT_NE(log.find("Error sending to client: outgoing queue full"), std::string::npos) << log;
    EXPECT_NE(log.find("wsHandler() Client disconnected or error: "), std::string::npos);
}

// Covers the other way a stalled client is closed: the queue is not full, but a single write makes
// no end. The limit must count from the start of that write.
TEST_F(ServerTest, AWriteThatDoesNotFinishInTenSecondsClosesTheConnection) {
    using std::chrono::steady_clock;
    CapturedStdout capture;
    StalledClient stalled(port());
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 1; }));
    // Its first writes, the full-state push, finished; the one that follows comes later, so
    // a limit counted from an earlier write would close the connection too soon.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Within the queue's bounds, beyond what the socket buffers of both sides hold.
    std::string message(6 * 1024 * 1024, 'x');
    auto stuck_since = steady_clock::now();  // the write may begin before the call returns
    hub.f_Hub_Broadcast(std::move(message));
    // Needs a longer wait than usual, because the server is expected to do nothing for ten
    // seconds.
    ASSERT_TRUE(wait_until([] { return hub.client_count() == 0; }, std::chrono::seconds(20)));
    auto stuck_for = steady_clock::now() - stuck_since;
    std::string log = capture.take();
    EXPECT_GE(stuck_for, WsSession::kWriteTimeout) << log;
    EXPECT_NE(log.find("Error sending to client: write not finished after 10s; closing the "
                       "connection"),
              std::string::npos)
        << log;
}

// Reads the frames from a plain socket, since a WebSocket client would join fragments and hide how
// the message was sent.
TEST_F(ServerTest, ALargeMessageGoesOutAsOneUnfragmentedFrame) {
    const std::string data_uri = "data:image/png;base64," + std::string(400 * 1024, 'A');
    f_store_buienradar(data_uri);
    // The message is 409639 bytes long: 15 before the URI, 22 for its prefix, 409600 letters and 2
    // at the end.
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
    // Reads the response one byte at a time, so that it stops right after the blank line. A larger
    // read could swallow the start of the first frame, which may follow at once.
    while (response.find("\r\n\r\n") == std::string::npos) {
        char c = 0;
        boost::asio::read(socket, boost::asio::buffer(&c, 1));
        response += c;
    }
    ASSERT_TRUE(response.starts_with("HTTP/1.1 101")) << response;

    // Frames as they come on the wire, up to the radar message: each must be a whole text
    // message in one frame (FIN set, opcode 1), the radar message with its full length.
    for (int frame = 0; frame < 20; ++frame) {
        // The first byte holds the FIN bit, 0x80, and the opcode, 1 for text, together 0x81. A
        // fragmented message would start with 0x01.
        unsigned char head[2];
        boost::asio::read(socket, boost::asio::buffer(head));
        EXPECT_EQ(head[0], 0x81) << "frame " << frame << " is not a final text frame";
        // The low seven bits are the length itself up to 125. A value of 126 means that two more
        // bytes hold it, 127 that eight do.
        uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            unsigned char ext[8];
            size_t n = length == 126 ? 2 : 8;
            boost::asio::read(socket, boost::asio::buffer(ext, n));
            // The extra bytes come with the highest first. For the radar message they end in 06 40
            // 27, which is 409639.
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = length << 8 | ext[i];
        }
        std::string payload(length, '\0');
        // Reads the complete payload even when it is not the radar message, because the next frame
        // header begins right behind it.
        boost::asio::read(socket, boost::asio::buffer(payload));
        if (payload.starts_with(R"({"buienradar")")) {
            EXPECT_EQ(payload, radar);
            break;
        }
        ASSERT_EQ(head[0], 0x81);
        // Fails at the twentieth frame, so the loop cannot end quietly without having seen the
        // image.
        ASSERT_LT(frame, 19) << "no radar message";
    }
    socket.close();
    testing::internal::GetCapturedStdout();
}

// Shutting down the HTTP side must end connections that wait for a request, yet leave upgraded
// ones to the hub.
TEST_F(ServerTest, GracefulShutdownClosesIdleConnectionsAndLeavesWebSockets) {
    CapturedStdout capture;
    WsClient browser(port());
    // Reads the full state to its end, so that the later wait finds the broadcast.
    ASSERT_TRUE(browser.wait_for(R"({"external_data_url":""})"));
    // an idle keep-alive connection
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket idle(ioc);
    // Connected without sending anything; a shutdown that waited for this client to finish would
    // use up its whole time.
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server->server().shutdown(std::chrono::seconds(5)), std::nullopt);
    // The limit given to shutdown is five seconds, so returning in under four shows that it did
    // not simply wait until the limit ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // the WebSocket still works after the HTTP side shut down
    hub.f_Hub_Broadcast(std::string(R"({"time":9})"));
    EXPECT_TRUE(browser.wait_for(R"({"time":9})"));
    // no new connections are accepted
    EXPECT_EQ(http_get(port(), "/").status, 0u);
    // Stops the server while the capture is still active, so its last log lines do not mix with
    // the test output.
    server.reset();
    capture.take();
}

}  // namespace
}  // namespace tarny::test
