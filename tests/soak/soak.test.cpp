// The soak: the real executable under load while everything around it fails in turn. An
// indirect-mode server copies a fake upstream instance whose answers cycle through refusals,
// answers slower than 3 s, resets in the middle of the body, garbage, 5 MiB bodies and error
// statuses; the radar service fails between good images; the NTP server goes silent and comes
// back. Meanwhile WebSocket clients connect and disconnect at random, some stop reading, and
// HTTP clients hammer /api/data and the assets. TARNY_SOAK_SECONDS sets the length (60).
#include "support/fake_http_server.h"
#include "support/fake_ntp_server.h"
#include "support/proc_sample.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <random>
#include <regex>
#include <set>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- the upstream instance and the radar service, failing in turn ----

class Upstream {
  public:
    // The ways an answer fails, one after another, with a good answer between each two.
    enum Fault { kRefused, kSlow, kReset, kGarbage, kHuge, kErrorStatus, kFaultCount };
    static constexpr const char* kFaultNames[] = {
        "cut before the body", "slow", "reset", "garbage", "oversized", "error status"};

    Upstream() {
        server_.set_handler([this](const FakeRequest& request) { return answer(request); });
    }
    std::string url() const { return server_.url(); }

    // Every good weather text served so far, in order.
    std::vector<std::string> good_texts() {
        std::lock_guard lock(mutex_);
        return good_texts_;
    }
    std::vector<std::string> good_images() {
        std::lock_guard lock(mutex_);
        return good_images_;
    }
    std::map<std::string, int> faults_served() {
        std::lock_guard lock(mutex_);
        return faults_served_;
    }

  private:
    FakeResponse answer(const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        bool radar = request.target.starts_with("/2.0/image/");
        int round = radar ? radar_round_++ : snapshot_round_++;
        if (round % 2 == 0) return radar ? good_image() : good_snapshot();
        auto fault = static_cast<Fault>((round / 2) % kFaultCount);
        faults_served_[std::string(radar ? "radar " : "weather ") + kFaultNames[fault]]++;
        switch (fault) {
            case kRefused:
                // The connection ends right after the status line and headers.
                return FakeResponse(200, "x").reset_after(0);
            case kSlow:
                return (radar ? good_image_response(next_image()) : snapshot_response(next_text()))
                    .delayed(3500ms);
            case kReset:
                return (radar ? good_image_response(next_image()) : snapshot_response(next_text()))
                    .reset_after(100);
            case kGarbage:
                return FakeResponse(radar ? 502 : 200, "<html><body>upstream hiccup</body></html>");
            case kHuge:
                // Over each run's cap: 5 MiB of snapshot (4 MiB), 17 MiB of image (3 MiB).
                return FakeResponse(200, std::string(radar ? 17 << 20 : 5 << 20, '{'));
            case kErrorStatus:
                return FakeResponse(503, "Service Unavailable");
            case kFaultCount:
                break;
        }
        return FakeResponse(500);
    }

    std::string next_text() {
        return fmt::format(R"({{"time":{},"weather":{{"temp":{}}}}})", 1700000000 + text_serial_,
                           text_serial_ % 30);
    }
    std::string next_image() {
        // A PNG signature and a body the size of a real radar map, different each time.
        std::string image = "\x89PNG\r\n\x1a\n" + std::string(8 * 1024, '\0');
        for (size_t i = 8; i < image.size(); i += 997)
            image[i] = static_cast<char>(image_serial_ + i);
        return image;
    }
    FakeResponse snapshot_response(const std::string& text) {
        boost::json::object weather;
        weather["key"] = "value";
        weather["soak_a"] = text;
        weather["soak_b"] = text;
        boost::json::object snapshot;
        snapshot["accuracy"] = "3";
        snapshot["weather"] = weather;
        return FakeResponse(200, boost::json::serialize(snapshot))
            .header("Content-Type", "application/json; charset=utf-8");
    }
    FakeResponse good_image_response(const std::string& image) {
        return FakeResponse(200, image).header("Content-Type", "image/png");
    }
    FakeResponse good_snapshot() {
        ++text_serial_;
        good_texts_.push_back(next_text());
        return snapshot_response(good_texts_.back());
    }
    FakeResponse good_image() {
        ++image_serial_;
        good_images_.push_back(next_image());
        return good_image_response(good_images_.back());
    }

    std::mutex mutex_;
    int snapshot_round_ = 0, radar_round_ = 0, text_serial_ = 0, image_serial_ = 0;
    std::vector<std::string> good_texts_, good_images_;
    std::map<std::string, int> faults_served_;
    FakeHttpServer server_;  // last: stopped first
};

// ---- the NTP server: answers, goes silent, comes back ----

class Ntp {
  public:
    explicit Ntp(std::function<bool(int)> silent_for_measurement)
        : silent_(std::move(silent_for_measurement)), server_([this](std::string_view request) {
              std::lock_guard lock(mutex_);
              int measurement = measurements_++;
              if (silent_(measurement)) {
                  silences_.push_back(unix_now());
                  return std::vector<FakeNtpServer::Answer>{};
              }
              return std::vector<FakeNtpServer::Answer>{{reply_to(request, reply_fields())}};
          }) {}
    std::string address() const { return server_.address(); }
    // Whether a silent measurement could have held the main loop around `second`.
    bool waited_near(long second) {
        std::lock_guard lock(mutex_);
        for (long s : silences_) {
            if (second >= s - 1 && second <= s + 7) return true;
        }
        return false;
    }
    int silences() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(silences_.size());
    }
    int measurements() {
        std::lock_guard lock(mutex_);
        return measurements_;
    }

  private:
    std::function<bool(int)> silent_;
    std::mutex mutex_;
    int measurements_ = 0;
    std::vector<long> silences_;
    FakeNtpServer server_;
};

// ---- WebSocket clients that come and go ----

struct TickLedger {
    std::mutex mutex;
    long ticks = 0;         // time messages received in order
    long missed = 0;        // gaps outside NTP waits
    long repeated = 0;      // a second received twice or backwards
    long waits = 0;         // gaps inside NTP waits
    long bad_messages = 0;  // texts that are not one JSON object
    std::string first_bad;
    long connections = 0;  // handshakes completed
    long radar_messages = 0;
    std::set<std::string> radar_seen;
};

class ChurningClient : public std::enable_shared_from_this<ChurningClient> {
  public:
    ChurningClient(net::io_context& ioc, unsigned short port, TickLedger& ledger, Ntp& ntp,
                   std::atomic<bool>& hold, std::atomic<bool>& stop, unsigned seed)
        : ioc_(ioc),
          port_(port),
          ledger_(ledger),
          ntp_(ntp),
          hold_(hold),
          stop_(stop),
          timer_(ioc),
          random_(seed) {}

    // The clients arrive over the first 30 seconds, as browsers would, not all at once.
    void start() { connect_after(std::chrono::milliseconds(random_() % 30000)); }
    bool connected() const { return connected_; }

  private:
    void connect_after(std::chrono::milliseconds pause) {
        timer_.expires_after(pause);
        timer_.async_wait([self = shared_from_this()](beast::error_code) { self->connect(); });
    }
    void connect() {
        if (stop_) return;
        ws_.emplace(ioc_);
        ws_->read_message_max(64 << 20);
        last_second_ = 0;
        beast::get_lowest_layer(*ws_).async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
            [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->connect_after(500ms);
                self->ws_->async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec) {
                    if (ec) return self->connect_after(500ms);
                    self->connected_ = true;
                    {
                        std::lock_guard lock(self->ledger_.mutex);
                        ++self->ledger_.connections;
                    }
                    self->leave_at_ =
                        Clock::now() + std::chrono::seconds(20 + self->random_() % 100);
                    self->read();
                });
            });
    }
    void read() {
        ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->connected_ = false;
                return self->connect_after(std::chrono::milliseconds(self->random_() % 3000));
            }
            self->note(beast::buffers_to_string(self->buffer_.data()));
            self->buffer_.consume(self->buffer_.size());
            if (!self->hold_ && !self->stop_ && Clock::now() >= self->leave_at_) {
                return self->ws_->async_close(
                    websocket::close_code::normal, [self](beast::error_code) {
                        self->connected_ = false;
                        self->connect_after(std::chrono::milliseconds(self->random_() % 3000));
                    });
            }
            if (self->stop_) return;
            self->read();
        });
    }
    void note(const std::string& text) {
        // The radar image is large: its frame is checked, its base64 not parsed.
        static constexpr std::string_view kRadar = R"({"buienradar":"data:image/png;base64,)";
        if (text.starts_with(kRadar)) {
            std::lock_guard lock(ledger_.mutex);
            ++ledger_.radar_messages;
            if (!text.ends_with("\"}") || text.find('"', kRadar.size()) != text.size() - 2) {
                if (ledger_.bad_messages++ == 0) ledger_.first_bad = text.substr(0, 200);
            } else if (ledger_.radar_seen.size() < 64) {
                ledger_.radar_seen.insert(text.substr(text.size() / 2, 64));
            }
            return;
        }
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(text, ec);
        std::lock_guard lock(ledger_.mutex);
        if (ec || !v.is_object()) {
            if (ledger_.bad_messages++ == 0) ledger_.first_bad = text.substr(0, 200);
            return;
        }
        const auto& object = v.get_object();
        const auto* time = object.if_contains("time");
        if (time == nullptr) return;
        long second = static_cast<long>(time->as_int64());
        if (last_second_ != 0) {
            if (second <= last_second_) {
                ++ledger_.repeated;
            } else if (second > last_second_ + 1) {
                (ntp_.waited_near(last_second_ + 1) ? ledger_.waits : ledger_.missed)++;
            }
        }
        ++ledger_.ticks;
        last_second_ = second;
    }

    net::io_context& ioc_;
    unsigned short port_;
    TickLedger& ledger_;
    Ntp& ntp_;
    std::atomic<bool>& hold_;
    std::atomic<bool>& stop_;
    net::steady_timer timer_;
    std::mt19937 random_;
    std::optional<websocket::stream<tcp::socket>> ws_;
    beast::flat_buffer buffer_;
    Clock::time_point leave_at_;
    long last_second_ = 0;
    std::atomic<bool> connected_{false};
};

// ---- process figures ----

struct Figures {
    long rss_kib = 0;
    long descriptors = 0;
    bool all_connected = false;  // every reading client was connected when they were taken
};

Figures figures_of(int pid) {
    Figures f;
    if (auto sample = read_proc_sample(pid)) f.rss_kib = sample->rss_kb;
    f.descriptors = static_cast<long>(open_descriptors(pid));
    return f;
}

// ---- the soak ----

TEST(Soak, ServesEverySecondWhileEverythingAroundItFails) {
    const int seconds = [] {
        const char* s = std::getenv("TARNY_SOAK_SECONDS");
        return s != nullptr ? std::max(30, std::atoi(s)) : 60;
    }();
    const int churning = [] {
        const char* s = std::getenv("TARNY_SOAK_CLIENTS");
        return s != nullptr ? std::max(10, std::atoi(s)) : 200;
    }();
    constexpr int kStalled = 10;
    // The level that the end is compared with: after the first minute (sooner in short runs).
    const auto baseline_at = std::chrono::seconds(std::min(60, seconds / 3));

    Upstream upstream;
    // The second and third measurements go unanswered; the others are answered.
    Ntp ntp([](int measurement) { return measurement == 1 || measurement == 2; });
    const unsigned short port = free_port();
    const std::string config = write_temp_file(
        "soak.json",
        fmt::format(
            R"({{"external_data_method":"indirect",)"
            R"("external_data_url":"{}/api/data","weather_points":[)"
            R"({{"slug":"soak_a","method":"tarny","position":{{"lat":"1","long":"2"}}}},)"
            R"({{"slug":"soak_b","method":"tarny","position":{{"lat":"1","long":"2"}}}}]}})",
            upstream.url()));
    ChildProcess server(
        "" TARNY_SERVER_PATH, {"-p", std::to_string(port), "-c", config},
        {"TARNY_RADAR_SERVICE_BASE_URL=" + upstream.url(), "TARNY_NTP_HOST=" + ntp.address(),
         "TARNY_NTP_FALLBACK_HOST=127.0.0.1:" + std::to_string(unused_udp_port()),
         "TARNY_OPEN_METEO_BASE_URL=http://127.0.0.1:9",
         "TARNY_SENSOR_SERVICE_BASE_URL=http://127.0.0.1:9"});
    ASSERT_TRUE(server.wait_for_out("# f_http_get_TickerB_5min", 20s)) << server.out();
    const auto started = Clock::now();

    // The assets that the page names.
    std::vector<std::string> assets = {"/"};
    {
        std::string index = http_get(port, "/").body;
        std::regex asset(R"re((?:src|href)="(/assets/[^"]+)")re");
        for (std::sregex_iterator it(index.begin(), index.end(), asset), end; it != end; ++it)
            assets.push_back((*it)[1]);
    }

    TickLedger ledger;
    std::atomic<bool> hold{false}, stop{false};
    net::io_context ioc;
    auto work = net::make_work_guard(ioc);
    std::vector<std::shared_ptr<ChurningClient>> clients;
    for (int i = 0; i < churning; ++i) {
        clients.push_back(std::make_shared<ChurningClient>(ioc, port, ledger, ntp, hold, stop,
                                                           static_cast<unsigned>(i * 7919 + 1)));
        clients.back()->start();
    }
    std::thread client_thread([&] { ioc.run(); });
    // Browser tabs that stopped reading: a handshake, then never another read.
    std::vector<RawSocket> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.emplace_back(port, ConnectOptions{.receive_buffer = 4096});
        stalled.back().send_bytes(kWebSocketUpgrade);
    }

    // HTTP clients: the snapshot and the assets, over and over.
    std::atomic<long> snapshots{0}, asset_answers{0}, http_failures{0}, stale_or_foreign{0};
    std::mutex failure_mutex;
    std::string first_http_failure;
    auto note_http_failure = [&](const std::string& target, const HttpAnswer& a) {
        std::lock_guard lock(failure_mutex);
        if (http_failures++ == 0) {
            first_http_failure = fmt::format("GET {}: status {} {} {}", target, a.status, a.error,
                                             a.body.substr(0, 200));
        }
    };
    std::atomic<bool> hammer_pause{false};
    std::mutex seen_mutex;
    std::set<std::string> texts_seen;
    std::vector<std::thread> hammers;
    for (int h = 0; h < 2; ++h) {
        hammers.emplace_back([&, h] {
            for (size_t i = 0; !stop; ++i) {
                if (hammer_pause) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                if ((i + h) % 2 == 0) {
                    HttpAnswer a = http_get(port, "/api/data");
                    boost::system::error_code ec;
                    boost::json::value v = boost::json::parse(a.body, ec);
                    static const std::vector<std::string> kMembers = {
                        "accuracy",      "buienradar",  "external_data_method", "external_data_url",
                        "platform_arch", "platform_os", "platform_version",     "weather"};
                    bool valid = a.status == 200 && !ec && v.is_object() &&
                                 v.get_object().size() == kMembers.size();
                    for (size_t m = 0; valid && m < kMembers.size(); ++m)
                        valid = v.get_object().contains(kMembers[m]);
                    if (!valid) {
                        note_http_failure("/api/data", a);
                        continue;
                    }
                    ++snapshots;
                    // A stored text is always one that a good answer carried.
                    const auto& weather = v.at("weather").as_object();
                    if (const auto* text = weather.if_contains("soak_a")) {
                        std::string t(text->as_string());
                        auto good = upstream.good_texts();
                        if (std::find(good.begin(), good.end(), t) == good.end())
                            ++stale_or_foreign;
                        std::lock_guard lock(seen_mutex);
                        texts_seen.insert(t);
                    }
                } else {
                    const std::string& asset = assets[i % assets.size()];
                    HttpAnswer a = http_get(port, asset);
                    if (a.status == 200) {
                        ++asset_answers;
                    } else {
                        note_http_failure(asset, a);
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    // Descriptors and memory are compared with every reading client connected and the HTTP
    // clients resting, so that the level does not depend on how many happen to be connected.
    auto settled_figures = [&] {
        hold = true;
        hammer_pause = true;
        bool all_connected = wait_until(
            [&] {
                return std::all_of(clients.begin(), clients.end(),
                                   [](const auto& c) { return c->connected(); });
            },
            20s);
        std::this_thread::sleep_for(1500ms);
        Figures f = figures_of(server.pid());
        f.all_connected = all_connected;
        hold = false;
        hammer_pause = false;
        return f;
    };
    std::this_thread::sleep_until(started + baseline_at);
    const Figures baseline = settled_figures();
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    const Figures end = settled_figures();

    // Every stalled client has been dropped by now, in a run long enough to fill its queue.
    int stalled_dropped = 0;
    for (RawSocket& socket : stalled) {
        bool closed = false;
        if (socket.ok()) socket.read_until_closed(10s, closed);  // the buffered bytes, then the end
        if (closed) ++stalled_dropped;
    }

    // SIGTERM with every reading client attached.
    hold = true;
    hammer_pause = true;
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    std::optional<int> status = server.wait_exit(10s);
    const auto shutdown_time = Clock::now() - signalled;
    stop = true;
    work.reset();
    ioc.stop();
    client_thread.join();
    for (auto& t : hammers)
        t.join();
    stalled.clear();

    const std::string out = server.out(), err = server.err();
    size_t dropped_writes = 0;
    std::string first_drop;
    for (size_t at = 0; (at = out.find("Error sending to client", at)) != std::string::npos; ++at) {
        if (dropped_writes++ == 0) first_drop = out.substr(at, out.find('\n', at) - at);
    }
    const auto faults = upstream.faults_served();
    std::string fault_list;
    for (const auto& [name, count] : faults)
        fault_list += fmt::format("{} x{}, ", name, count);
    const auto good_texts = upstream.good_texts();
    auto percent = [](long from, long to) { return 100.0 * (to - from) / from; };
    fmt::print("# soak: {} s, {} churning clients ({} connections), {} stalled ({} dropped)\n",
               seconds, churning, ledger.connections, kStalled, stalled_dropped);
    fmt::print(
        "# soak: time messages {} in order, {} missed, {} repeated, {} gaps in NTP waits ({} of "
        "{} measurements silent)\n",
        ledger.ticks, ledger.missed, ledger.repeated, ledger.waits, ntp.silences(),
        ntp.measurements());
    fmt::print(
        "# soak: /api/data {} valid, assets {}, HTTP failures {}, weather texts not from a good "
        "answer {}\n",
        snapshots.load(), asset_answers.load(), http_failures.load(), stale_or_foreign.load());
    fmt::print(
        "# soak: upstream good snapshots {} ({} distinct seen), good images {}, radar messages "
        "{} ({} distinct)\n",
        good_texts.size(), texts_seen.size(), upstream.good_images().size(), ledger.radar_messages,
        ledger.radar_seen.size());
    fmt::print("# soak: faults served: {}\n", fault_list);
    fmt::print("# soak: messages that were not JSON: {} {}\n", ledger.bad_messages,
               ledger.first_bad);
    fmt::print(
        "# soak: RSS {} KiB after {} s, {} KiB at the end ({:+.1f}%); descriptors {}, {} "
        "({:+.1f}%); all reading clients connected at both: {}\n",
        baseline.rss_kib, baseline_at.count(), end.rss_kib, percent(baseline.rss_kib, end.rss_kib),
        baseline.descriptors, end.descriptors, percent(baseline.descriptors, end.descriptors),
        baseline.all_connected && end.all_connected);
    fmt::print("# soak: clients dropped by the server for not keeping up: {} ({})\n",
               dropped_writes, first_drop);
    fmt::print("# soak: SIGTERM with {} clients attached: exit {} after {} ms\n", churning,
               status.value_or(-999),
               std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_time).count());
    std::fflush(stdout);

    EXPECT_GT(ledger.ticks, 0);
    EXPECT_EQ(ledger.missed, 0);
    EXPECT_EQ(ledger.repeated, 0);
    EXPECT_EQ(ledger.bad_messages, 0) << ledger.first_bad;
    EXPECT_GT(snapshots.load(), 0);
    EXPECT_GT(asset_answers.load(), 0);
    EXPECT_EQ(http_failures.load(), 0) << first_http_failure;
    EXPECT_EQ(stale_or_foreign.load(), 0);
    // New good values were picked up: more than one good text was seen through /api/data.
    EXPECT_GE(texts_seen.size(), std::min<size_t>(2, good_texts.size()));
    EXPECT_GE(faults.size(), static_cast<size_t>(std::min(6, seconds / 10 - 1)));
    if (seconds >= 300) {
        EXPECT_EQ(stalled_dropped, kStalled);
    }
    // Only the clients that stopped reading are dropped for not keeping up.
    EXPECT_LE(dropped_writes, static_cast<size_t>(kStalled));
    EXPECT_TRUE(baseline.all_connected);
    EXPECT_TRUE(end.all_connected);
    EXPECT_LE(end.rss_kib, baseline.rss_kib * 105 / 100);
    EXPECT_LE(end.descriptors, baseline.descriptors * 105 / 100);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("Clean exit"), std::string::npos);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 2000);
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 2000);
}

}  // namespace
}  // namespace tarny::test
