// The WebSocket keep-alive, timed with the real limits: a peer is pinged once it has been
// silent for half the idle time, and dropped once it has been silent for the whole of it,
// counted from the last bytes it sent, whenever those came. A peer that answers stays.
#include "net/ws_session.h"
#include "push/hub.h"
#include "status/counters.h"
#include "store/stores.h"
#include "support/test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client frame with a payload under 126 bytes.
std::string client_frame(int opcode, std::string_view payload) {
    std::string frame = {
        static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ (1 + i % 4));
    return frame;
}

// One peer on a raw socket: it reads everything the server sends, notes when pings come and
// when the server closes, and answers pings only if told to.
class Peer {
  public:
    Peer(unsigned short port, bool answers_pings) : answers_pings_(answers_pings) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;

    // Sends `bytes` and notes the moment as the last one the server heard from this peer.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        last_sent_ = steady_clock::now();
    }

    // Reads what has come, if anything, without waiting; false once the server has closed.
    bool read_some() {
        if (closed()) return false;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) {
            closed_at_ = steady_clock::now();
            return false;
        }
        received_.append(buffer, static_cast<size_t>(n));
        take_frames();
        return true;
    }

    int fd() const { return fd_; }
    bool closed() const { return closed_at_ != steady_clock::time_point(); }
    bool connected() const { return connected_; }
    bool upgraded() const { return upgraded_; }
    steady_clock::time_point last_sent() const { return last_sent_; }
    steady_clock::time_point closed_at() const { return closed_at_; }
    const std::vector<steady_clock::time_point>& pings() const { return pings_; }

  private:
    // Cuts the handshake response and whole server frames (never masked) off the front.
    void take_frames() {
        if (!upgraded_) {
            size_t end = received_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            upgraded_ = received_.starts_with("HTTP/1.1 101 ");
            received_.erase(0, end + 4);
        }
        for (;;) {
            if (received_.size() < 2) return;
            auto byte = [&](size_t i) { return static_cast<unsigned char>(received_[i]); };
            size_t length = byte(1) & 0x7f, header = 2;
            if (length == 126) {
                if (received_.size() < 4) return;
                length = (size_t{byte(2)} << 8) | byte(3);
                header = 4;
            } else if (length == 127) {
                if (received_.size() < 10) return;
                length = 0;
                for (size_t i = 2; i < 10; ++i)
                    length = (length << 8) | byte(i);
                header = 10;
            }
            if (received_.size() < header + length) return;
            if ((byte(0) & 0x0f) == 0x9) {
                pings_.push_back(steady_clock::now());
                if (answers_pings_) send(client_frame(0xA, received_.substr(header, length)));
            }
            received_.erase(0, header + length);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool answers_pings_;
    bool upgraded_ = false;
    std::string received_;
    steady_clock::time_point last_sent_;
    steady_clock::time_point closed_at_;
    std::vector<steady_clock::time_point> pings_;
};

// Every peer at once, so the whole takes one idle time and a little: the silent ones must be
// gone within a couple of seconds of the idle time after their last bytes, and not before.
TEST(WsKeepAlive, ASilentPeerIsDroppedTheIdleTimeAfterItsLastBytes) {
    constexpr auto kIdle = WsSession::kIdleTimeout;
    constexpr auto kLeeway = 2s;
    struct Case {
        const char* name;
        std::string after_upgrade;  // sent at once after the upgrade, then nothing more
        bool answers_pings;
    };
    const Case cases[] = {
        {"silent from the upgrade", "", false},
        // It speaks just after the upgrade, so a keep-alive that only looks at whole periods
        // counts that as activity in the first period and drops it a period later.
        {"a message right after the upgrade", client_frame(0x1, "hello"), false},
        {"a ping right after the upgrade", client_frame(0x9, "are you there"), false},
        {"answers every ping", "", true},
    };
    reset_server_globals();
    TestServer server;
    CapturedStdout capture;
    const CounterValues before = read_counters();
    std::vector<std::unique_ptr<Peer>> peers;
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<Peer>(server.port(), c.answers_pings));
        ASSERT_TRUE(peers.back()->connected()) << c.name;
    }
    // All peers are read at once, each as soon as the server sends it something.
    auto read_all_until = [&](const std::function<bool()>& done, steady_clock::time_point end) {
        while (!done() && steady_clock::now() < end) {
            std::vector<pollfd> fds;
            for (const auto& peer : peers)
                fds.push_back({peer->closed() ? -1 : peer->fd(), POLLIN, 0});
            poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < peers.size(); ++i)
                if (fds[i].revents != 0) peers[i]->read_some();
        }
        return done();
    };
    for (auto& peer : peers)
        peer->send(kUpgrade);
    ASSERT_TRUE(read_all_until(
        [&] {
            return std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->upgraded(); });
        },
        steady_clock::now() + 5s));
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].after_upgrade.empty()) peers[i]->send(cases[i].after_upgrade);
    }

    // Until a little past the bound for the last of them: by then the silent ones must be
    // gone, and the one that answers must still be there, pinged twice.
    steady_clock::time_point latest;
    for (const auto& peer : peers)
        latest = std::max(latest, peer->last_sent() + kIdle + kLeeway);
    read_all_until([] { return false; }, latest);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Peer& peer = *peers[i];
        if (c.answers_pings) {
            EXPECT_FALSE(peer.closed()) << "a peer that answers pings was dropped";
            EXPECT_EQ(peer.pings().size(), 2u);
            continue;
        }
        ASSERT_TRUE(peer.closed()) << "still open " << kIdle + kLeeway << " after its last bytes";
        const auto silent_for = peer.closed_at() - peer.last_sent();
        EXPECT_GE(silent_for, kIdle) << "dropped too soon";
        EXPECT_LT(silent_for, kIdle + kLeeway);
        // One ping, after half the idle time of silence.
        ASSERT_EQ(peer.pings().size(), 1u);
        const auto ping_after = peer.pings()[0] - peer.last_sent();
        EXPECT_GE(ping_after, kIdle / 2);
        EXPECT_LT(ping_after, kIdle / 2 + kLeeway);
    }
    EXPECT_TRUE(wait_until([] { return hub.client_count() == 1; }, 5s)) << hub.client_count();
    peers.clear();
    EXPECT_TRUE(wait_until([] { return hub.client_count() == 0; }, 5s));
    std::string log = capture.take();
    EXPECT_EQ(count_of(log,
                       "wsHandler() Client disconnected or error: The socket was closed due "
                       "to a timeout\n"),
              3u)
        << log;
    // The three silent ones are counted as dropped at the idle limit, and nothing else.
    const CounterValues after = read_counters();
    for (std::size_t i = 0; i < kDropReasonNames.size(); ++i) {
        EXPECT_EQ(after.browsers_dropped[i] - before.browsers_dropped[i],
                  static_cast<DropReason>(i) == DropReason::kIdleLimit ? 3u : 0u)
            << kDropReasonNames[i];
    }
    reset_stores();
}

}  // namespace
}  // namespace tarny::test
