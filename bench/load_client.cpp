// tarny-load: connects N WebSocket clients from one io_context to a push server, reads every
// message and reports, as one JSON object on standard output, how late the time messages came,
// which seconds each client missed or saw twice, how far apart the clients got the radar
// message of each full-state push, and how many bytes arrived.
//
//   tarny-load --port P [--host 127.0.0.1] [--clients N] [--seconds S] [--stall K]
//              [--settle S] [--concurrency C]
//
// Clients connect (at most C handshakes at a time) and read from the start; after the last
// one is connected and `settle` seconds have passed, a window of S whole seconds is measured.
// With --stall K, K of the clients stop reading at the start of the window; they are left out
// of every figure, and 20 s after the window they read again to find out whether the server
// closed them meanwhile. They connect with a 64 KB receive buffer, as a device with little
// memory would: otherwise the kernel's buffers on both sides of a loopback connection grow to
// about 10 MB, and a client that stops reading would take minutes of pushes to fill them
// before the server's own bounds came into play.
// "window-start" and "window-end" lines mark the window on standard output for the runner.
#include "stats.h"

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    std::string target = "/ws";
    int clients = 100;
    int seconds = 20;
    int stall = 0;
    double settle = 6;
    int concurrency = 32;
    double connect_limit = 300;  // give up on connecting after this many seconds
};

void usage_and_exit(const char* why) {
    std::cerr << "tarny-load: " << why
              << "\nusage: tarny-load --port P [--host H] [--target /ws] [--clients N] "
                 "[--seconds S] [--stall K] [--settle S] [--concurrency C]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) usage_and_exit(("missing value for " + name).c_str());
        std::string value = argv[++i];
        if (name == "--host")
            o.host = value;
        else if (name == "--port")
            o.port = value;
        else if (name == "--target")
            o.target = value;
        else if (name == "--clients")
            o.clients = std::stoi(value);
        else if (name == "--seconds")
            o.seconds = std::stoi(value);
        else if (name == "--stall")
            o.stall = std::stoi(value);
        else if (name == "--settle")
            o.settle = std::stod(value);
        else if (name == "--concurrency")
            o.concurrency = std::stoi(value);
        else if (name == "--connect-limit")
            o.connect_limit = std::stod(value);
        else
            usage_and_exit(("unknown option " + name).c_str());
    }
    if (o.port.empty()) usage_and_exit("--port is required");
    if (o.clients < 1 || o.seconds < 1 || o.stall < 0 || o.stall >= o.clients) {
        usage_and_exit("need clients >= 1, seconds >= 1 and 0 <= stall < clients");
    }
    return o;
}

// Thousands of sockets need thousands of descriptors.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double epoch_ms(system_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

class Client;

// Everything the clients share; one thread runs them all, so no locks.
struct Run {
    Options options;
    net::io_context ioc;
    tcp::resolver::results_type endpoints;
    std::vector<std::shared_ptr<Client>> clients;
    size_t next_to_connect = 0;
    size_t connecting = 0;
    size_t connected = 0;
    size_t connect_failed = 0;
    steady_clock::time_point started = steady_clock::now();
    double ramp_seconds = 0;

    // The measured window: time messages naming seconds in [first, last] count.
    bool recording = false;
    int64_t first_second = 0;
    int64_t last_second = 0;
    std::vector<double> lags_ms;
    bench::PushSpread spread;
    uint64_t bytes = 0;          // by reading clients, during the window
    uint64_t messages = 0;       // by reading clients, during the window
    size_t readers_dropped = 0;  // reading clients whose connection ended in the window
    size_t stalled_closed = 0;   // stalled clients that found their connection closed
    size_t stalled_checks_open = 0;

    void connect_more();
    void start_window();
    void end_window();
    void finish();
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(Run& run, size_t index) : run_(run), index_(index), ws_(run.ioc) {}

    void connect() {
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(std::chrono::seconds(60));
        const tcp::endpoint endpoint = *run_.endpoints.begin();
        if (will_stall()) {
            // Set before connecting, so the window the client offers stays small.
            beast::error_code ec;
            stream.socket().open(endpoint.protocol(), ec);
            stream.socket().set_option(net::socket_base::receive_buffer_size(kStalledBuffer), ec);
        }
        stream.async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->connect_failed(ec);
            self->handshake();
        });
    }

    bool will_stall() const {
        return index_ >= static_cast<size_t>(run_.options.clients - run_.options.stall);
    }

    void stall() { stalled_ = true; }
    bool stalled() const { return stalled_; }
    bool open() const { return open_; }
    const std::optional<bench::SecondTracker>& tracker() const { return tracker_; }
    void begin_window(int64_t first, int64_t last) { tracker_.emplace(first, last); }

    // A stalled client reads again to find out whether the server closed its connection.
    void resume() {
        stalled_ = false;
        checking_ = true;
        if (open_ && !reading_) read_next();
    }
    bool checking() const { return checking_; }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  private:
    void connect_failed(beast::error_code ec) {
        std::cerr << "tarny-load: client " << index_ << ": " << ec.message() << "\n";
        --run_.connecting;
        ++run_.connect_failed;
        run_.connect_more();
    }

    void handshake() {
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "tarny-load");
        }));
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.async_handshake(run_.options.host, run_.options.target,
                            [self = shared_from_this()](beast::error_code ec) {
                                if (ec) return self->connect_failed(ec);
                                beast::get_lowest_layer(self->ws_).expires_never();
                                self->open_ = true;
                                --self->run_.connecting;
                                ++self->run_.connected;
                                self->read_next();
                                self->run_.connect_more();
                            });
    }

    void read_next() {
        reading_ = true;
        ws_.async_read_some(
            net::buffer(buffer_),
            [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
    }

    void on_read(beast::error_code ec, size_t n) {
        reading_ = false;
        if (ec) {
            open_ = false;
            if (checking_) {
                ++run_.stalled_closed;
            } else if (!stalled_ && run_.recording) {
                ++run_.readers_dropped;
            }
            return;
        }
        auto received = system_clock::now();
        if (prefix_.size() < kPrefixBytes) {
            prefix_.append(buffer_.data(), std::min(n, kPrefixBytes - prefix_.size()));
        }
        if (run_.recording && !stalled_ && !checking_) run_.bytes += n;
        if (ws_.is_message_done()) {
            on_message(received);
            prefix_.clear();
        }
        if (!stalled_) read_next();
    }

    void on_message(system_clock::time_point received) {
        bool counted = run_.recording && !stalled_ && !checking_;
        if (counted) ++run_.messages;
        if (auto second = bench::parse_time_message(prefix_)) {
            last_second_ = *second;
            if (counted && *second >= run_.first_second && *second <= run_.last_second) {
                run_.lags_ms.push_back(bench::lag_ms(*second, received));
                if (tracker_) tracker_->observe(*second);
            }
        } else if (counted && bench::is_radar_message(prefix_)) {
            run_.spread.record(last_second_, epoch_ms(received));
        }
    }

    static constexpr size_t kPrefixBytes = 48;
    static constexpr int kStalledBuffer = 64 * 1024;
    Run& run_;
    size_t index_;
    websocket::stream<beast::tcp_stream> ws_;
    std::array<char, 64 * 1024> buffer_{};
    std::string prefix_;
    int64_t last_second_ = -1;
    bool open_ = false;
    bool reading_ = false;
    bool stalled_ = false;
    bool checking_ = false;
    std::optional<bench::SecondTracker> tracker_;
};

void Run::connect_more() {
    while (connecting < static_cast<size_t>(options.concurrency) &&
           next_to_connect < clients.size()) {
        ++connecting;
        clients[next_to_connect++]->connect();
    }
    if (connecting == 0 && next_to_connect == clients.size() && ramp_seconds == 0) {
        ramp_seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
        std::cerr << "tarny-load: " << connected << " of " << clients.size()
                  << " clients connected in " << ramp_seconds << " s\n";
        auto timer = std::make_shared<net::steady_timer>(ioc);
        timer->expires_after(std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double>(options.settle)));
        timer->async_wait([this, timer](beast::error_code) { start_window(); });
    }
}

void Run::start_window() {
    auto now = system_clock::now();
    first_second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + 1;
    last_second = first_second + options.seconds - 1;
    // The last `stall` clients stop reading now.
    for (auto& c : clients)
        if (c->will_stall()) c->stall();
    for (auto& c : clients)
        if (!c->stalled()) c->begin_window(first_second, last_second);
    recording = true;
    std::cout << "window-start" << std::endl;
    // Record until two seconds after the last measured second began, so late messages and
    // the last push still count.
    auto end = system_clock::time_point(std::chrono::seconds(last_second + 3));
    auto timer = std::make_shared<net::system_timer>(ioc);
    timer->expires_at(end);
    timer->async_wait([this, timer](beast::error_code) { end_window(); });
}

void Run::end_window() {
    recording = false;
    std::cout << "window-end" << std::endl;
    if (options.stall == 0) return finish();
    // The server may close a stalled client once a write has waited 10 s; give it twice that,
    // then let the stalled clients read what is buffered and meet the close.
    auto timer = std::make_shared<net::steady_timer>(ioc);
    timer->expires_after(std::chrono::seconds(20));
    timer->async_wait([this, timer](beast::error_code) {
        for (auto& c : clients)
            if (c->stalled()) c->resume();
        timer->expires_after(std::chrono::seconds(5));
        timer->async_wait([this, timer](beast::error_code) { finish(); });
    });
}

void Run::finish() {
    size_t readers = 0, readers_open = 0;
    int64_t missed = 0, repeated = 0;
    size_t clients_missing = 0;
    for (auto& c : clients) {
        if (c->checking()) {
            if (c->open()) ++stalled_checks_open;
            continue;
        }
        if (!c->tracker()) continue;
        ++readers;
        if (c->open()) ++readers_open;
        missed += c->tracker()->missed();
        repeated += c->tracker()->repeated();
        if (c->tracker()->missed() > 0) ++clients_missing;
    }
    size_t incomplete = 0;
    // A push is counted when every reader that stayed open got it.
    auto spreads = spread.spreads_ms(first_second, last_second, readers_open, &incomplete);
    bench::Summary lag = bench::summarize(lags_ms);
    bench::Summary spread_summary = bench::summarize(spreads);

    boost::json::object result;
    result["clients"] = options.clients;
    result["connected"] = connected;
    result["connect_failed"] = connect_failed;
    result["ramp_s"] = ramp_seconds;
    result["seconds"] = options.seconds;
    result["readers"] = readers;
    result["readers_dropped"] = readers_dropped;
    result["stalled"] = options.stall;
    result["stalled_closed"] = stalled_closed;
    result["stalled_still_open"] = stalled_checks_open;
    result["lag_ms"] = {{"count", lag.count}, {"p50", lag.p50}, {"p99", lag.p99}, {"max", lag.max}};
    result["missed_seconds"] = missed;
    result["repeated_seconds"] = repeated;
    result["clients_with_missed"] = clients_missing;
    result["spread_ms"] = {{"pushes", spread_summary.count},
                           {"incomplete", incomplete},
                           {"p50", spread_summary.p50},
                           {"p99", spread_summary.p99},
                           {"max", spread_summary.max}};
    result["bytes"] = bytes;
    result["messages"] = messages;
    std::cout << boost::json::serialize(result) << std::endl;
    for (auto& c : clients)
        c->close();
    ioc.stop();
}

}  // namespace

int main(int argc, char** argv) {
    raise_open_file_limit();
    Run run;
    run.options = parse_options(argc, argv);
    tcp::resolver resolver(run.ioc);
    beast::error_code ec;
    run.endpoints = resolver.resolve(run.options.host, run.options.port, ec);
    if (ec) {
        std::cerr << "tarny-load: cannot resolve " << run.options.host << ": " << ec.message()
                  << "\n";
        return 1;
    }
    for (int i = 0; i < run.options.clients; ++i)
        run.clients.push_back(std::make_shared<Client>(run, static_cast<size_t>(i)));

    net::steady_timer limit(run.ioc);
    limit.expires_after(std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(run.options.connect_limit)));
    limit.async_wait([&](beast::error_code wait_ec) {
        if (wait_ec || run.ramp_seconds > 0) return;
        std::cerr << "tarny-load: clients still connecting after " << run.options.connect_limit
                  << " s; giving up\n";
        std::exit(1);
    });
    run.connect_more();
    run.ioc.run();
    return run.connected == static_cast<size_t>(run.options.clients) ? 0 : 1;
}
