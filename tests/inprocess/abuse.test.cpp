// Abuse of the port: while other peers hold thousands of idle connections, drip their headers,
// send malformed requests or break the WebSocket protocol, a well-behaved browser keeps getting
// every broadcast and HTTP keeps answering. Each offending connection is answered or closed as
// HTTP and WebSocket require, with a log line.
#include "net/http_server.h"
#include "net/ws_session.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "status/counters.h"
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

#include <algorithm>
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
        server_ = std::make_unique<TestServer>(limits_, files_);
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

    HttpLimits limits_;  // the server's defaults unless a test's fixture shortens them
    std::vector<EmbeddedFile> files_ = sample_application_files();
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

// With the server's own limits: heads dripped a byte every 60 ms are served when they are
// complete within the 10-second head limit; heads that never end are answered 408 at it.
TEST_F(AbuseTest, DrippedHeadsAreServedWithinTheHeadLimitAndCutOffAtIt) {
    constexpr size_t kSlow = 100, kEndless = 100;
    const std::string request = "GET /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    CapturedStdout capture;
    std::vector<RawSocket> slow, endless;
    for (size_t i = 0; i < kSlow + kEndless; ++i) {
        (i < kSlow ? slow : endless).emplace_back(port());
        ASSERT_TRUE((i < kSlow ? slow : endless).back().ok());
    }
    const auto began = std::chrono::steady_clock::now();
    // Every connection gets one byte every 60 ms: the whole request takes about 3 seconds;
    // the endless ones go on with header bytes that never reach a line end.
    for (size_t at = 0; at < request.size(); ++at) {
        for (auto& s : slow)
            ASSERT_TRUE(s.send_bytes(request.substr(at, 1)));
        for (auto& s : endless)
            ASSERT_TRUE(s.send_bytes(at < 33 ? request.substr(at, 1) : "x"));
        std::this_thread::sleep_for(60ms);
        if (at == request.size() / 2) expect_undisturbed();
    }
    for (auto& s : slow) {
        bool closed = false;
        std::string answer = s.read_until_closed(5s, closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
        EXPECT_TRUE(closed);
    }
    // The endless ones keep dripping until the server gives up on them.
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        while (dripping) {
            for (auto& s : endless)
                s.send_bytes("x");
            std::this_thread::sleep_for(60ms);
        }
    });
    for (auto& s : endless) {
        bool closed = false;
        std::string answer = s.read_until_closed(15s, closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer.substr(0, 80);
        EXPECT_TRUE(closed);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    dripping = false;
    dripper.join();
    EXPECT_GE(took, HttpLimits{}.head - 500ms);
    EXPECT_LE(took, HttpLimits{}.head + 4s);
    std::string log = capture.take();
    EXPECT_EQ(count_of(log, "| 408 |"), kEndless);
    expect_undisturbed();
}

// ---- connections over their time limits ----

// The same server with every time limit shortened, so a test sees them all pass.
class ShortLimitsTest : public AbuseTest {
  protected:
    ShortLimitsTest() {
        limits_.first_byte = 1s;
        limits_.head = 1s;
        limits_.body_gap = 1s;
        limits_.body = 3s;
        limits_.keep_alive_idle = 2s;
        limits_.write = 1s;
    }
};

// Each kind of slow peer at once, bytes dripped every 100 ms where the case says so: each is
// closed at its own limit, with a 408 where a request had begun and nothing was answered,
// and no line but the request log's.
TEST_F(ShortLimitsTest, SlowPeersAreClosedAtTheirLimits) {
    struct Case {
        std::string name;
        std::string first;   // sent at once
        std::string drip;    // then one byte every 100 ms, over and over
        std::string answer;  // how the server's answer begins ("" for none)
        std::chrono::milliseconds limit;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"silent new connection", "", "", "", 1000ms},
        {"head begun, then silent", "GET / HTTP/1.1\r\nHost: x\r\n", "", "HTTP/1.1 408 ", 1000ms},
        {"head dripped for ever", "GET / HTTP/1.1\r\nX-Slow: ", "a", "HTTP/1.1 408 ", 1000ms},
        {"body paused", post + "Content-Length: 100\r\n\r\n0123456789", "", "HTTP/1.1 408 ",
         1000ms},
        {"body trickling past its whole limit", post + "Content-Length: 8000\r\n\r\n", "b",
         "HTTP/1.1 408 ", 3000ms},
        {"chunked body trickling past its whole limit", post + "Transfer-Encoding: chunked\r\n\r\n",
         "1\r\nc\r\n", "HTTP/1.1 408 ", 3000ms},
        {"kept alive, then idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 200 ", 2000ms},
    };
    CapturedStdout capture;
    std::vector<RawSocket> peers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.emplace_back(port());
        ASSERT_TRUE(peers.back().ok());
    }
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < std::size(cases); ++i)
        peers[i].send_bytes(cases[i].first);
    std::vector<std::string> received(std::size(cases));
    std::vector<std::optional<std::chrono::milliseconds>> closed_after(std::size(cases));
    for (size_t step = 0; std::chrono::steady_clock::now() - began < 10s; ++step) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (closed_after[i]) continue;
            if (!cases[i].drip.empty()) {
                peers[i].send_bytes(cases[i].drip.substr(step % cases[i].drip.size(), 1));
            }
            if (peers[i].read_available(received[i])) {
                closed_after[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began);
            }
        }
        if (std::ranges::all_of(closed_after, [](const auto& t) { return t.has_value(); })) break;
        std::this_thread::sleep_for(100ms);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(closed_after[i]) << "still open after 10 s";
        EXPECT_GE(*closed_after[i], c.limit - 100ms);
        EXPECT_LE(*closed_after[i], c.limit + 1500ms);
        EXPECT_TRUE(received[i].starts_with(c.answer)) << received[i].substr(0, 80);
        if (c.answer.empty()) {
            EXPECT_EQ(received[i], "");
        }
    }
    std::string log = capture.take();
    EXPECT_EQ(count_of(log, "| 408 |"), 5u) << log;
    EXPECT_EQ(count_of(log, fmt::format("[{}]", kRouterName)), 6u) << log;
    expect_undisturbed();
}

// Heads dripped as fast as the loopback takes them keep the server reading in many small
// steps, so the head limit often passes between two reads of one header: it still ends them.
TEST_F(ShortLimitsTest, HeadsDrippedWithoutPauseAreCutOffAtTheHeadLimit) {
    constexpr size_t kPeers = 40;
    CapturedStdout capture;
    std::vector<RawSocket> peers;
    for (size_t i = 0; i < kPeers; ++i) {
        peers.emplace_back(port());
        ASSERT_TRUE(peers.back().ok());
        ASSERT_TRUE(peers.back().send_bytes("GET / HTTP/1.1\r\nX-Slow: "));
    }
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> received(kPeers);
    std::vector<bool> closed(kPeers, false);
    while (std::ranges::count(closed, false) > 0 &&
           std::chrono::steady_clock::now() - began < limits_.head + 3s) {
        for (size_t i = 0; i < kPeers; ++i) {
            if (closed[i]) continue;
            peers[i].send_bytes("a");
            closed[i] = peers[i].read_available(received[i]);
        }
        std::this_thread::sleep_for(1ms);
    }
    for (size_t i = 0; i < kPeers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(closed[i]) << "still open 3 s past the head limit";
        EXPECT_TRUE(received[i].starts_with("HTTP/1.1 408 ")) << received[i].substr(0, 80);
    }
    EXPECT_EQ(count_of(capture.take(), "| 408 |"), kPeers);
    expect_undisturbed();
}

// A response to a peer that stops reading is given up at the write limit.
class StalledReaderTest : public ShortLimitsTest {
  protected:
    StalledReaderTest() { files_.push_back({"big.bin", big_file_}); }
    const std::string big_file_ = std::string(32 * 1024 * 1024, 'z');
};

TEST_F(StalledReaderTest, AResponseNotReadIsDroppedAtTheWriteLimit) {
    CapturedStdout capture;
    ASSERT_TRUE(wait_until([&] { return server_->server().open_connections() == 1; }));
    RawSocket stalled(port(), ConnectOptions{.receive_buffer = 4096});
    ASSERT_TRUE(stalled.send_bytes("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return server_->server().open_connections() == 2; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return server_->server().open_connections() == 1; }, 5s));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, limits_.write - 100ms);
    EXPECT_LE(took, limits_.write + 2s);
    // The request log still has its line.
    std::string log = capture.take();
    EXPECT_EQ(count_of(log, "\"/big.bin\""), 1u) << log;
    expect_undisturbed();
}

// ---- bodies and chunk framing that never end ----

// Sends `head` and then `filler` over and over, up to `limit` bytes in all, reading what the
// server answers, until the server ends the connection. Returns the bytes sent; the
// process's resident set is sampled along the way.
struct Flood {
    size_t sent = 0;
    std::string answer;
    bool closed = false;
    long peak_rss_kb = 0;
};

Flood flood(unsigned short port, const std::string& head, std::string_view filler, size_t limit) {
    Flood result;
    RawSocket s(port, ConnectOptions{.blocking = false});
    std::string piece;
    while (piece.size() < 64 * 1024)
        piece += filler;
    std::string_view pending = head;
    size_t sampled_at = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.fd(), static_cast<short>(POLLIN | (result.sent < limit ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[4096];
            ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
            if (n > 0) {
                result.answer.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) continue;
            result.closed = true;  // ended, or reset for the bytes it left unread
            break;
        }
        if (pending.empty()) pending = piece;
        ssize_t n = send(s.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            result.closed = true;
            break;
        }
        pending.remove_prefix(static_cast<size_t>(n));
        result.sent += static_cast<size_t>(n);
        if (result.sent - sampled_at >= 512 * 1024) {
            sampled_at = result.sent;
            if (auto sample = read_proc_sample(getpid())) {
                result.peak_rss_kb = std::max(result.peak_rss_kb, sample->rss_kb);
            }
        }
    }
    return result;
}

// A chunk-size line or a trailer that never ends, and a chunked body over the body limit,
// are refused once the read buffer is full, and the process's memory stays flat.
TEST_F(AbuseTest, EndlessChunkFramingIsCutOffWithMemoryFlat) {
    constexpr size_t kSent = 64 * 1024 * 1024;
    const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string head;
        std::string filler;
    };
    const Case cases[] = {
        {"endless chunk-size line", chunked + "1;", "a"},
        {"endless trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", "t"},
        {"chunked body over the body limit", chunked, "10\r\n0123456789abcdef\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStdout capture;
        [[maybe_unused]] const long rss_before = read_proc_sample(getpid()).value().rss_kb;
        Flood f = flood(port(), c.head, c.filler, kSent);
        EXPECT_TRUE(f.closed) << "the server took " << f.sent << " bytes";
        // What the server read, and the kernel's buffers on the way.
        EXPECT_LT(f.sent, 16u * 1024 * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (ASan keeps freed memory in its quarantine and TSan shadows every byte the buffer
        // touched, both resident: under a sanitizer only the bytes taken count.)
        EXPECT_LT(f.peak_rss_kb - rss_before, 8 * 1024) << "kB more resident";
#endif
        if (!f.answer.empty()) {
            EXPECT_TRUE(f.answer.starts_with("HTTP/1.1 413 ")) << f.answer.substr(0, 80);
        }
        EXPECT_TRUE(wait_until([&] { return server_->server().open_connections() == 1; }));
        std::string log = capture.take();
        EXPECT_EQ(count_of(log, "| 413 |"), 1u) << log;
    }
    expect_undisturbed();
}

// Bodies that no route reads: 400 peers each declaring and sending a body of almost 1 MiB are
// answered 413 as their heads arrive and closed, the bodies neither read nor held, while the
// browser keeps its clock.
TEST_F(AbuseTest, LargeBodiesAreRefusedAtTheirHeadsWithMemoryFlat) {
    constexpr size_t kPeers = 400;
    constexpr size_t kBody = 1024 * 1024 - 16;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 2 * kPeers + 200) << "the hard open-file limit is too low";

    CapturedStdout capture;
    const long rss_before = read_proc_sample(getpid()).value().rss_kb;
    const std::string request =
        fmt::format("POST /api/data HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody) +
        std::string(kBody, 'b');
    struct Peer {
        RawSocket socket;
        size_t sent = 0;
        std::string answer;
        bool closed = false;
    };
    std::vector<Peer> peers;
    peers.reserve(kPeers);
    for (size_t i = 0; i < kPeers; ++i) {
        peers.push_back({RawSocket(port(), ConnectOptions{.blocking = false}), 0, "", false});
        ASSERT_TRUE(peers.back().socket.ok());
    }
    // Each peer sends as much of its request as the server lets it, and reads what comes.
    long peak_rss_kb = rss_before;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        std::vector<Peer*> open;
        for (Peer& p : peers) {
            if (p.closed) continue;
            const short events = POLLIN | (p.sent < request.size() ? POLLOUT : 0);
            polled.push_back({p.socket.fd(), events, 0});
            open.push_back(&p);
        }
        if (open.empty()) break;
        if (poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (size_t i = 0; i < open.size(); ++i) {
            Peer& p = *open[i];
            if (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                p.closed = p.socket.read_available(p.answer);
            } else if (polled[i].revents & POLLOUT) {
                const size_t piece = std::min<size_t>(request.size() - p.sent, 64 * 1024);
                ssize_t n = send(p.socket.fd(), request.data() + p.sent, piece, MSG_NOSIGNAL);
                if (n > 0) p.sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) p.closed = true;
            }
        }
        peak_rss_kb = std::max(peak_rss_kb, read_proc_sample(getpid()).value().rss_kb);
    }
    size_t refused = 0;
    for (const Peer& p : peers) {
        EXPECT_TRUE(p.closed);
        // A peer still sending may see the close as a reset before it reads the answer.
        if (!p.answer.empty()) {
            EXPECT_TRUE(p.answer.starts_with("HTTP/1.1 413 ")) << p.answer.substr(0, 80);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_rss_kb - rss_before, 16 * 1024) << "kB more resident";
#endif
    EXPECT_TRUE(wait_until([&] { return server_->server().open_connections() == 1; }));
    EXPECT_EQ(count_of(capture.take(), "| 413 |"), kPeers);
    expect_undisturbed();
}

// ---- more connections than the table holds ----

class FullTableTest : public ShortLimitsTest {
  protected:
    FullTableTest() { limits_.max_connections = kCap; }
    static constexpr size_t kCap = 24;
};

// WebSocket and HTTP connections fill the table together; past it a new connection is closed
// at once, with one log line for the whole burst, while the browser keeps its clock and a
// kept-alive connection keeps getting /api/data. A slot that frees is taken again.
TEST_F(FullTableTest, ConnectionsPastTheCapAreClosedAtOnceAndTheClockGoesOn) {
    EXPECT_EQ(server_->server().connection_cap(), kCap);
    CapturedStdout capture;
    // The browser holds one slot; a second browser and a kept-alive client take two more.
    auto second_browser = std::make_unique<WsClient>(port());
    RawSocket keep_alive(port());
    const std::string api_request = "GET /api/data HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(keep_alive.send_bytes(api_request));
    ASSERT_TRUE(keep_alive.read_header_block(5s).starts_with("HTTP/1.1 200 "));
    std::vector<RawSocket> holders;
    for (size_t i = 3; i < kCap; ++i) {
        holders.emplace_back(port());
        ASSERT_TRUE(holders.back().ok());
    }
    ASSERT_TRUE(wait_until([&] { return server_->server().open_connections() == kCap; }));

    // A burst past the cap: every one is closed at once, without an answer, and counted.
    const std::uint64_t refused_before = read_counters().connections_refused;
    std::vector<RawSocket> refused;
    for (int i = 0; i < 50; ++i) {
        refused.emplace_back(port());
        ASSERT_TRUE(refused.back().ok());
    }
    for (auto& r : refused) {
        bool closed = false;
        EXPECT_EQ(r.read_until_closed(2s, closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(read_counters().connections_refused - refused_before, refused.size());
    // The kept-alive client is still served (read the rest of the first answer first).
    ASSERT_TRUE(wait_until([&] {
        char buffer[65536];
        return recv(keep_alive.fd(), buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }));
    ASSERT_TRUE(keep_alive.send_bytes(api_request));
    EXPECT_TRUE(keep_alive.read_header_block(5s).starts_with("HTTP/1.1 200 "));
    std::string log = capture.take();
    EXPECT_EQ(count_of(log, "connection limit reached"), 1u) << log;
    EXPECT_NE(log.find(fmt::format("❌ {} connection limit reached: {} connections open",
                                   kRouterName, kCap)),
              std::string::npos)
        << log;

    // A browser that leaves gives its slot back: the next connection is served.
    second_browser.reset();
    ASSERT_TRUE(wait_until([&] { return server_->server().open_connections() == kCap - 1; }));
    EXPECT_EQ(http_get(port(), "/api/data").status, 200u);
    // /metrics reports the table: its limit, the refusals, and what is open (its own request
    // and the browser at least; the silent holders may have reached their first-byte limit).
    ASSERT_TRUE(wait_until([&] { return server_->server().open_connections() < kCap; }));
    const std::string metrics = http_get(port(), "/metrics").body;
    EXPECT_NE(metrics.find(fmt::format("\ntarny_connections_limit {}\n", kCap)), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(fmt::format("\ntarny_connections_refused_total {}\n",
                                       refused_before + refused.size())),
              std::string::npos)
        << metrics;
    const std::size_t open_at = metrics.find("\ntarny_connections_open ");
    ASSERT_NE(open_at, std::string::npos) << metrics;
    const unsigned long open = std::stoul(metrics.substr(open_at + 24));
    EXPECT_GE(open, 2u);
    EXPECT_LE(open, kCap);
    // The silent holders reach their first-byte limit, the kept-alive client its idle limit,
    // and the table empties of itself: only the browser is left.
    EXPECT_TRUE(wait_until([&] { return server_->server().open_connections() == 1; }, 5s))
        << server_->server().open_connections();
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
        {"body at the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'), 200,
         false, index, "| POST \"/\""},
        {"body over the limit, refused before it is sent",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\n", 413, true, "", "| 413 |"},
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
    const CounterValues before = read_counters();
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
    // Each that broke the protocol is counted as dropped for it, once; the two that closed as
    // the protocol allows are not.
    const CounterValues after = read_counters();
    for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
        EXPECT_EQ(
            after.browsers_dropped[i] - before.browsers_dropped[i],
            static_cast<DropReason>(i) == DropReason::kProtocolError ? std::size(cases) - 2 : 0u)
            << kDropReasonNames[i];
    }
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

    // Not a time message: those pass the states still waiting, so one would come too early.
    const std::string last = R"({"end":1})";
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
