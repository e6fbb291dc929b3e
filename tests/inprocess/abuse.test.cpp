// Abuse of the port: while other peers hold thousands of idle connections, drip their headers,
// send malformed requests or break the WebSocket protocol, a well-behaved browser keeps getting
// every broadcast and HTTP keeps answering. Each offending connection is answered or closed as
// HTTP and WebSocket require, with a log line.
#include "net/ws_session.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/ports.h"
#include "support/proc_sample.h"
#include "support/raw_socket.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

// ---- the fixture: a server, a clock and one well-behaved browser ----

class AbuseTest : public testing::Test {
  protected:
    void SetUp() override {
        reset_server_globals();
        server_ = std::make_unique<TestServer>();
        browser_ = std::make_unique<WsClient>(port());
        // The main loop's whole seconds, faster: a numbered message every 20 ms.
        clock_ = std::thread([this] {
            while (!stop_clock_) {
                hub.f_Hub_Broadcast(fmt::format(R"({{"time":{}}})", ++ticks_));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void TearDown() override {
        stop_clock_ = true;
        clock_.join();
        browser_.reset();
        server_.reset();
        EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }));
        reset_stores();
    }
    unsigned short port() { return server_->port(); }

    // The well-behaved browser got every tick so far in order, none missed or repeated, and
    // the latest arrived recently; HTTP answers too.
    void expect_undisturbed() {
        long sent = ticks_;
        ASSERT_TRUE(wait_until(
            [&] {
                auto messages = browser_->received();
                return !messages.empty() &&
                       messages.back() == fmt::format(R"({{"time":{}}})", ticks_.load());
            },
            5s))
            << "the browser stopped getting ticks after " << sent
            << " (closed: " << browser_->closed() << ", last: "
            << (browser_->received().empty() ? "" : browser_->received().back().substr(0, 60))
            << ")";
        long expected = 0;
        for (const std::string& m : browser_->received()) {
            if (!m.starts_with(R"({"time":)")) continue;
            long n = std::stol(m.substr(8));
            if (expected != 0) {
                ASSERT_EQ(n, expected) << "a tick was missed or repeated";
            }
            expected = n + 1;
        }
        EXPECT_FALSE(browser_->closed());
        auto answer = http_get(port(), "/api/data");
        EXPECT_EQ(answer.status, 200u);
    }

    std::unique_ptr<TestServer> server_;
    std::unique_ptr<WsClient> browser_;
    std::atomic<bool> stop_clock_{false};
    std::atomic<long> ticks_{0};
    std::thread clock_;
};

// ---- holding and dripping connections ----

TEST_F(AbuseTest, ThousandsOfIdleConnectionsDisturbNobody) {
    constexpr size_t kIdle = 2000;
    // Both ends of every connection live in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_GE(limit.rlim_cur, 2 * kIdle + 200) << "the hard open-file limit is too low";
    const size_t before = open_descriptors(getpid());

    std::vector<RawSocket> idle;
    idle.reserve(kIdle);
    for (size_t i = 0; i < kIdle; ++i) {
        idle.emplace_back(port(), ConnectOptions{.blocking = false});
        ASSERT_TRUE(idle.back().ok()) << "connection " << i << ": " << strerror(errno);
    }
    // The server has accepted them all (two descriptors each in this process).
    ASSERT_TRUE(wait_until([&] { return open_descriptors(getpid()) >= before + 2 * kIdle; }, 20s))
        << open_descriptors(getpid()) - before;
    expect_undisturbed();

    idle.clear();
    // Their server ends close when the peers go: nothing is left behind.
    EXPECT_TRUE(wait_until([&] { return open_descriptors(getpid()) <= before + 5; }, 20s))
        << open_descriptors(getpid()) - before;
    expect_undisturbed();
}

TEST_F(AbuseTest, ConnectionsDrippingTheirHeadersAreServedInTheEnd) {
    constexpr size_t kSlow = 200;
    const std::string request = "GET /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::vector<RawSocket> slow;
    for (size_t i = 0; i < kSlow; ++i) {
        slow.emplace_back(port());
        ASSERT_TRUE(slow.back().ok());
    }
    // Every connection gets one byte every 60 ms: the request takes about 3 seconds.
    for (size_t at = 0; at < request.size(); ++at) {
        for (auto& s : slow)
            ASSERT_TRUE(s.send_bytes(request.substr(at, 1)));
        std::this_thread::sleep_for(60ms);
        if (at == request.size() / 2) expect_undisturbed();
    }
    for (auto& s : slow) {
        bool closed = false;
        std::string answer = s.read_until_closed(5s, closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
        EXPECT_TRUE(closed);
    }
    expect_undisturbed();
}

// ---- malformed requests ----

TEST_F(AbuseTest, MalformedRequestsAreAnsweredAsHttpRequires) {
    const std::string index(kSampleIndexPage);
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        bool closes;            // the server ends the connection after its answer
        std::string body;       // when not empty: the body expected
        std::string log_token;  // in the request log line
    };
    const std::string headers_64k = "X-Fill: " + std::string(64 * 1024, 'h') + "\r\n";
    const Case cases[] = {
        {"64 KiB header", "GET / HTTP/1.1\r\nHost: x\r\n" + headers_64k + "\r\n", 431, true, "",
         "| 431 |"},
        {"many small headers",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 2000; ++i)
                     h += fmt::format("X-{}: {}\r\n", i, i);
                 return h;
             }() +
             "\r\n",
         431, true, "", "| 431 |"},
        {"method with control byte", std::string("G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n"), 400, true,
         "", "| 400 |"},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, index, "| BREW \"/\""},
        {"version 3", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", 400, true, "", "| 400 |"},
        {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 31), 400, true,
         "", "| 400 |"},
        {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n", 29), 400, true, "",
         "| 400 |"},
        {"control bytes in a header", "GET / HTTP/1.1\r\nHost: x\x1b[2J\r\n\r\n", 400, true, "",
         "| 400 |"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, true, "", "| 400 |"},
        {"absolute-form traversal", "GET http://x/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
         200, false, index, "\"/../../etc/passwd\""},
        {"encoded traversal", "GET /%2e%2e/%2e%2e%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         false, index, "\"/../../etc/passwd\""},
        {"encoded NUL", "GET /assets%00/index-AbCd1234.js HTTP/1.1\r\nHost: x\r\n\r\n", 200, false,
         index, "\"/assets\\x00/index-AbCd1234.js\""},
        {"encoded control bytes", "GET /%0d%0aSet-Cookie:%20x HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         false, index, "\"/\\x0d\\x0aSet-Cookie: x\""},
        {"bad escape", "GET /%g0 HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, "400 Bad Request",
         "| 400 |"},
        {"overlong UTF-8 dot", "GET /%c0%ae%c0%ae/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         false, index, "| 200 |"},
        {"body larger than declared limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413, true, "",
         "| 413 |"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        RawSocket s(port());
        EXPECT_TRUE(s.ok());
        s.send_bytes(c.request);
        std::string head = s.read_header_block(5s);
        EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << head;
        bool closed = false;
        if (c.closes) {
            s.read_until_closed(5s, closed);
            EXPECT_TRUE(closed) << "the connection stayed open";
        } else {
            // The connection stays for the next request; it ends when this side ends.
            s.shutdown_sending();
            std::string rest = s.read_until_closed(5s, closed);
            EXPECT_EQ(rest.substr(0, c.body.size()), c.body);
        }
        // Either way the request's log line was written before the server closed.
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log_token), std::string::npos) << log;
    }
    expect_undisturbed();
}

// ---- the WebSocket protocol broken in every way a conformance suite tries ----

TEST_F(AbuseTest, WebSocketProtocolViolationsCloseOnlyTheOffendingConnection) {
    struct Case {
        std::string name;
        std::string frames;
        std::optional<unsigned> close_code;  // the code of the server's close frame
    };
    const std::string big(70 * 1024, 'x');
    const Case cases[] = {
        {"client frame not masked", client_frame(kTextFrame, "hello", true, 0, false), 1002},
        {"ping longer than 125 bytes", client_frame(kPingFrame, std::string(126, 'p')), 1002},
        {"fragmented ping", client_frame(kPingFrame, "p", false), 1002},
        {"text that is not UTF-8", client_frame(kTextFrame, "\xc0\xaf"), 1007},
        {"UTF-8 broken across fragments",
         client_frame(kTextFrame, "ok \xe2\x82", false) + client_frame(kContinuationFrame, "\x28"),
         1007},
        {"reserved bit 1", client_frame(kTextFrame, "x", true, 0x40), 1002},
        {"reserved bits 2 and 3", client_frame(kBinaryFrame, "x", true, 0x30), 1002},
        {"reserved data opcode", client_frame(0x3, "x"), 1002},
        {"reserved control opcode", client_frame(0xB, "x"), 1002},
        {"continuation without a start", client_frame(kContinuationFrame, "x"), 1002},
        {"new message inside a fragmented one",
         client_frame(kTextFrame, "a", false) + client_frame(kTextFrame, "b"), 1002},
        {"close with a one-byte body", client_frame(kCloseFrame, "\x03"), 1002},
        {"close with a reserved code", client_frame(kCloseFrame, close_payload(1005)), 1002},
        {"close with an undefined code", client_frame(kCloseFrame, close_payload(2999)), 1002},
        {"message over the size limit", client_frame(kBinaryFrame, big), 1009},
        // what the protocol allows: answered, then closed by the client's close
        {"fragments with a ping between",
         client_frame(kTextFrame, "hel", false) + client_frame(kPingFrame, "still there?") +
             client_frame(kContinuationFrame, "lo") +
             client_frame(kCloseFrame, close_payload(1000, "bye")),
         1000},
        {"close with an application code", client_frame(kCloseFrame, close_payload(4000)), 4000},
    };
    // All at once, as a crowd of broken clients would come.
    testing::internal::CaptureStdout();
    std::vector<RawSocket> sockets;
    for (const Case& c : cases) {
        sockets.emplace_back(port());
        EXPECT_TRUE(sockets.back().ok());
        EXPECT_TRUE(sockets.back().upgrade().starts_with("HTTP/1.1 101 ")) << c.name;
        sockets.back().send_bytes(c.frames);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        bool closed = false;
        // The server ends the connection after its close frame, although this peer says
        // nothing more and keeps its own side open.
        std::string reply = sockets[i].read_until_closed(10s, closed);
        EXPECT_TRUE(closed) << "the connection stayed open";
        std::optional<unsigned> code;
        bool ponged = false;
        for (const auto& f : read_frames(reply)) {
            if (f.header.opcode == kPongFrame) ponged = f.payload == "still there?";
            if (f.header.opcode == kCloseFrame) code = close_code(f.payload);
        }
        EXPECT_EQ(code, c.close_code);
        if (c.name == "fragments with a ping between") {
            EXPECT_TRUE(ponged);
        }
    }
    // Each is gone from the hub, only the well-behaved browser is left, and each left its line.
    EXPECT_TRUE(wait_until([] { return hub.client_count() == 1; }, 10s)) << hub.client_count();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(log, "wsHandler() Client disconnected or error: "), std::size(cases)) << log;
    expect_undisturbed();
}

// With nothing being broadcast, a peer that broke the protocol (or began the closing
// handshake) and then keeps its side open and silent is still dropped, as is one that stops
// answering pings.
TEST(AbuseWithoutTraffic, SilentPeersAreDroppedInTime) {
    reset_stores();
    const std::pair<std::string, std::string> cases[] = {
        {"unmasked frame", client_frame(kTextFrame, "hello", true, 0, false)},
        {"close frame", client_frame(kCloseFrame, close_payload(1000))},
        {"nothing at all", ""},
    };
    TestServer server;
    testing::internal::CaptureStdout();
    std::vector<RawSocket> peers;
    for (const auto& [name, frames] : cases) {
        peers.emplace_back(server.port());
        EXPECT_TRUE(peers.back().upgrade().starts_with("HTTP/1.1 101 ")) << name;
        peers.back().send_bytes(frames);
    }
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }, WsSession::kIdleTimeout + 5s))
        << hub.client_count();
    // Not before a ping has gone unanswered for half the idle time.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, WsSession::kIdleTimeout / 2 - 1s);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(log, "wsHandler() Client disconnected or error: "), std::size(cases)) << log;
}

// ---- a slow reader ----

// A browser on a slow link takes the full state in small pieces while newer states keep
// replacing the ones still waiting: whatever is dropped, every frame it gets is whole and
// holds one complete message, the large image included.
TEST(SlowReader, GetsOnlyWholeMessagesWhileNewerStatesReplaceWaitingOnes) {
    reset_server_globals();
    TestServer server;
    const std::string image = "data:image/png;base64," + std::string(300 * 1024, 'A');
    f_store_buienradar(image);
    const std::string radar_message = R"({"buienradar":")" + image + R"("})";
    RawSocket reader(server.port());
    ASSERT_TRUE(reader.upgrade().starts_with("HTTP/1.1 101 "));

    const std::string last = R"({"time":1})";
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        for (int i = 0; i < 40; ++i) {
            f_websock_send_TickerC_5sec();
            std::this_thread::sleep_for(5ms);
        }
        hub.f_Hub_Broadcast(last);
        pushing = false;
    });
    // Reads 4 KB a millisecond at most, far less than is pushed, until a message sent after
    // the last push has come: as each connection keeps the order, all before it has come too.
    std::string bytes;
    char chunk[4096];
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!pushing && bytes.find(last) != std::string::npos) break;
        pollfd p{reader.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(reader.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        bytes.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(1ms);
    }
    pusher.join();
    ASSERT_FALSE(closed) << "the server closed the slow reader";
    ASSERT_NE(bytes.find(last), std::string::npos) << "the slow reader did not catch up";

    size_t radar_messages = 0, rest = 0;
    for (const auto& frame : read_frames(bytes, &rest)) {
        ASSERT_EQ(frame.header.opcode, kTextFrame);
        ASSERT_TRUE(frame.payload.starts_with("{\"") && frame.payload.ends_with("}"))
            << frame.payload.substr(0, 80);
        if (frame.payload.starts_with(R"({"buienradar")")) {
            ASSERT_EQ(frame.payload.size(), radar_message.size());
            EXPECT_EQ(frame.payload, radar_message);
            ++radar_messages;
        }
    }
    EXPECT_GE(radar_messages, 2u);
    EXPECT_EQ(rest, 0u) << "a frame was cut short";
    reset_stores();
}

// ---- out of descriptors ----

TEST_F(AbuseTest, AcceptWithoutDescriptorsWaitsWithoutSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan, built in with ASan here, probes memory through a pipe for its vptr check: with
    // no descriptor left it reports every virtual call. The plain and TSan builds run this.
    GTEST_SKIP() << "needs free descriptors under UBSan";
#endif
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);
    // Sockets made now, connected once no descriptor is left for the server to accept them.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The limit bounds descriptor numbers: cap it just above the highest one in use, then
    // fill every free number below it.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    std::vector<int> fillers;
    // Whatever happens below, the process gets its descriptors back.
    struct Restore {
        const rlimit& limit;
        std::vector<int>& fillers;
        void now() {
            for (int fd : fillers)
                close(fd);
            fillers.clear();
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        ~Restore() { now(); }
    } restore{original, fillers};
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address = loopback_address(port());
    for (int fd : clients)
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // One second without descriptors: the accept loop retries every 100 ms, it does not spin.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& u) {
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    // The clock and the browser cost a little; an accept loop in a spin would cost a core.
    EXPECT_LT(cpu(after) - cpu(before), 500ms);

    restore.now();
    // The waiting connections are accepted now and served.
    const std::string request = "GET /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int fd : clients) {
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char buffer[32] = {};
        ASSERT_GT(recv(fd, buffer, sizeof buffer - 1, 0), 0);
        EXPECT_TRUE(std::string_view(buffer).starts_with("HTTP/1.1 200 OK")) << buffer;
        close(fd);
    }
    expect_undisturbed();
}

}  // namespace
}  // namespace tarny::test
