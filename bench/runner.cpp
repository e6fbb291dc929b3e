// tarny-bench: runs the push benchmark. For each client count it starts tarny-server (fed by
// fake upstream services on loopback) and the Node peer (fed the same texts and image), runs
// tarny-load against each in turn, samples the server's CPU time and peak RSS from /proc over
// the measured window, and prints one table with tarny-server's ratio to the peer.
//
//   tarny-bench --server build/tarny-server --load build-bench/bench/tarny-load
//               --peer bench/peer [--clients 1,100,1000] [--stall 10] [--seconds 30]
//               [--radar-bytes 300000] [--markdown out.md]
//
// With --stall K, one more run connects as many clients as the largest count, K of which
// stop reading once the window starts.
#include "feed.h"
#include "report.h"
#include "support/ports.h"
#include "support/proc_sample.h"
#include "support/process.h"
#include "support/wait.h"

#include <signal.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using tarny::test::ChildProcess;
using tarny::test::free_port;
using tarny::test::ProcSample;

namespace {

struct Options {
    std::string server, load, peer;
    std::vector<int> clients{1, 100, 1000};
    int stall = 0;
    int seconds = 30;
    size_t radar_bytes = 300000;
    std::string markdown;
};

[[noreturn]] void die(const std::string& why) {
    std::cerr << "tarny-bench: " << why << "\n";
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) die("missing value for " + name);
        std::string value = argv[++i];
        if (name == "--server")
            o.server = value;
        else if (name == "--load")
            o.load = value;
        else if (name == "--peer")
            o.peer = value;
        else if (name == "--stall")
            o.stall = std::stoi(value);
        else if (name == "--seconds")
            o.seconds = std::stoi(value);
        else if (name == "--radar-bytes")
            o.radar_bytes = std::stoul(value);
        else if (name == "--markdown")
            o.markdown = value;
        else if (name == "--clients") {
            o.clients.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                o.clients.push_back(std::stoi(item));
        } else {
            die("unknown option " + name);
        }
    }
    if (o.server.empty() || o.load.empty() || o.peer.empty()) {
        die("--server, --load and --peer are required");
    }
    return o;
}

// Waits for `ready`; a benchmark that cannot go on stops (the children are killed on the way
// out of their scopes).
void await(const std::function<bool()>& ready, std::chrono::seconds limit,
           const std::string& what) {
    if (!tarny::test::wait_until(ready, limit)) {
        throw std::runtime_error("timed out waiting for " + what);
    }
}

double number(const boost::json::value& v) {
    return v.is_double() ? v.as_double() : static_cast<double>(v.to_number<int64_t>());
}

// The figures of the load client's JSON line, with the samples of the server taken at the
// window's start and end and once the load client had ended.
bench::Figures figures_of(const std::string& json_line, const ProcSample& start,
                          const ProcSample& end, double window_seconds, const ProcSample& last) {
    bench::Figures f;
    auto result = boost::json::parse(json_line).as_object();
    const auto& lag = result.at("lag_ms").as_object();
    const auto& spread = result.at("spread_ms").as_object();
    f.ok = true;
    f.lag_p50 = number(lag.at("p50"));
    f.lag_p99 = number(lag.at("p99"));
    f.lag_max = number(lag.at("max"));
    f.missed = result.at("missed_seconds").to_number<int64_t>();
    f.repeated = result.at("repeated_seconds").to_number<int64_t>();
    f.spread_p99 = number(spread.at("p99"));
    f.pushes = spread.at("pushes").to_number<size_t>();
    f.incomplete = spread.at("incomplete").to_number<size_t>();
    f.ramp_s = number(result.at("ramp_s"));
    f.dropped = result.at("readers_dropped").to_number<size_t>();
    f.stalled_closed = result.at("stalled_closed").to_number<size_t>();
    f.mb_received = number(result.at("bytes")) / 1e6;
    f.cpu_percent = tarny::test::cpu_percent(start, end, window_seconds);
    f.peak_rss_mb = static_cast<double>(last.peak_rss_kb) / 1024.0;
    return f;
}

// The last line of `out` that holds a JSON object; "" when there is none.
std::string last_json_line(const std::string& out) {
    std::string found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{")) found = line;
    return found;
}

// Runs the load client against `port` and samples `server_pid` over its window, which the
// load client marks with lines of its own.
bench::Figures measure(const Options& o, pid_t server_pid, std::uint16_t port, int clients,
                       int stall, const std::string& log_path) {
    ChildProcess load(o.load,
                      {"--port", std::to_string(port), "--clients", std::to_string(clients),
                       "--seconds", std::to_string(o.seconds), "--stall", std::to_string(stall)},
                      {}, log_path);
    // The load client gives up on connecting after 300 s and settles for 6 s; stalled
    // clients are checked 25 s after the window.
    if (!load.wait_for_out("window-start\n", 330s)) return {};
    auto start = tarny::test::read_proc_sample(server_pid);
    auto start_time = steady_clock::now();
    if (!load.wait_for_out("window-end\n", std::chrono::seconds(o.seconds) + 30s)) return {};
    auto end = tarny::test::read_proc_sample(server_pid);
    auto end_time = steady_clock::now();
    load.wait_exit(60s);
    auto last = tarny::test::read_proc_sample(server_pid);
    std::string json_line = last_json_line(load.out());
    if (json_line.empty() || !start || !end || !last) return {};
    return figures_of(json_line, *start, *end,
                      std::chrono::duration<double>(end_time - start_time).count(), *last);
}

// Both servers start their 5-second push when they start. A push that ends just after a whole
// second holds that second's time message back behind the radar image on every client, for
// either server; so that both are measured alike, each is started a quarter second past a
// whole second and its pushes fall there too.
void wait_for_quarter_past_a_second() {
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 250ms);
}

bench::Figures run_tarny(const Options& o, const bench::FeedFiles& files,
                         bench::FakeUpstream& upstream, int clients, int stall) {
    std::uint16_t port = free_port();
    std::string nobody = fmt::format("127.0.0.1:{}", free_port());  // no NTP server there
    int radar_before = upstream.radar_requests();
    int weather_before = upstream.weather_requests();
    std::string log = (files.dir / fmt::format("tarny-{}-{}.log", clients, stall)).string();
    wait_for_quarter_past_a_second();
    ChildProcess server(o.server, {"-p", std::to_string(port), "-c", files.config.string()},
                        {"TARNY_RADAR_SERVICE_BASE_URL=" + upstream.base_url(),
                         "TARNY_OPEN_METEO_BASE_URL=" + upstream.base_url(),
                         "TARNY_SENSOR_SERVICE_BASE_URL=" + upstream.base_url(),
                         "TARNY_NTP_HOST=" + nobody, "TARNY_NTP_FALLBACK_HOST=" + nobody},
                        log);
    await([&] { return tarny::test::accepts_connections(port); }, 20s, "tarny-server to listen");
    await(
        [&] {
            return upstream.radar_requests() > radar_before &&
                   upstream.weather_requests() >= weather_before + 6;
        },
        20s, "tarny-server to collect");
    std::this_thread::sleep_for(1s);  // the runs store what they fetched
    bench::Figures figures = measure(o, server.pid(), port, clients, stall, log + ".load");
    server.stop();
    return figures;
}

bench::Figures run_peer(const Options& o, const bench::FeedFiles& files, int clients, int stall) {
    std::uint16_t port = free_port();
    std::string log = (files.dir / fmt::format("peer-{}-{}.log", clients, stall)).string();
    std::string node = "node";
    if (const char* n = std::getenv("NODE")) node = n;
    // posix_spawn wants a path: find node on PATH through /usr/bin/env.
    wait_for_quarter_past_a_second();
    ChildProcess server("/usr/bin/env",
                        {node, (fs::path(o.peer) / "server.js").string(), "--port",
                         std::to_string(port), "--state", files.peer_state.string()},
                        {}, log);
    await([&] { return tarny::test::accepts_connections(port); }, 20s, "the peer to listen");
    std::this_thread::sleep_for(500ms);
    bench::Figures figures = measure(o, server.pid(), port, clients, stall, log + ".load");
    server.stop();
    return figures;
}

struct Scenario {
    int clients;
    int stall;
};

std::vector<Scenario> scenarios_of(const Options& o) {
    std::vector<Scenario> scenarios;
    for (int n : o.clients)
        scenarios.push_back({n, 0});
    if (o.stall > 0) {
        int most = *std::max_element(o.clients.begin(), o.clients.end());
        scenarios.push_back({most, o.stall});
    }
    return scenarios;
}

// Runs every scenario and prints the table; the exit status is 3 when a target was missed.
int run(const Options& o) {
    bench::Feed feed = bench::make_feed(o.radar_bytes);
    bench::FeedFiles files = bench::write_feed_files(feed, o.server);
    bench::FakeUpstream upstream(std::move(feed));
    std::cerr << "tarny-bench: data and logs in " << files.dir << "\n";

    std::string table = bench::table_head(o.seconds, o.radar_bytes);
    std::string verdicts;
    bool all_met = true;
    const std::vector<Scenario> scenarios = scenarios_of(o);
    for (size_t i = 0; i < scenarios.size(); ++i) {
        auto [clients, stall] = scenarios[i];
        std::string name =
            stall > 0 ? fmt::format("{} ({} stall)", clients, stall) : std::to_string(clients);
        std::cerr << "tarny-bench: " << name << " clients\n";
        // Alternate which server goes first, so drift in the machine's load evens out.
        bench::Figures t, p;
        if (i % 2 == 0) {
            t = run_tarny(o, files, upstream, clients, stall);
            p = run_peer(o, files, clients, stall);
        } else {
            p = run_peer(o, files, clients, stall);
            t = run_tarny(o, files, upstream, clients, stall);
        }
        std::string rows = bench::figures_row("tarny", name, t) +
                           bench::figures_row("peer", name, p) + bench::ratio_row(name, t, p);
        std::cerr << rows;
        table += rows;
        auto misses = bench::missed_targets(clients, stall, t, p);
        if (!misses.empty()) all_met = false;
        verdicts +=
            fmt::format("- {} clients: {}\n", name,
                        misses.empty() ? "every target met"
                                       : fmt::format("MISSED: {}", fmt::join(misses, "; ")));
    }
    table += "\nRatios are tarny-server / peer (below 1: tarny-server is better).\n\nTargets:\n" +
             verdicts;
    std::cout << "\n" << table;
    if (!o.markdown.empty()) std::ofstream(o.markdown) << table;
    return all_met ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o = parse_options(argc, argv);
    try {
        return run(o);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
