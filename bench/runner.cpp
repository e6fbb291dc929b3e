// tarny-bench: runs the push benchmark. For each client count it starts tarny-server (fed by
// fake upstream services on loopback) and the Node peer (fed the same texts and image), runs
// tarny-load against each in turn, samples the server's CPU time and peak RSS from /proc over
// the measured window, and prints one table with tarny-server's ratio to the peer.
//
//   tarny-bench --server build/tarny-server --load build-bench/bench/tarny-load
//               --peer bench/peer [--clients 1,100,100/5,1000] [--stall 10] [--seconds 30]
//               [--reader cpp|browser|both] [--restart-storm N] [--radar-bytes 300000]
//               [--markdown out.md]
//
// A client count N/K runs N clients, K of which stop reading once the window starts; with
// --stall K, one more run connects as many clients as the largest count, K of them stalled.
// --reader picks the load client: tarny-load (cpp), the browser-like Node.js reader beside
// the peer (browser), or each in turn. --restart-storm N attaches N browser-like clients to
// each server, kills it, starts it again and measures how long until every one has the full
// state back.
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
#include <memory>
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

struct Scenario {
    int clients;
    int stall;
};

struct Options {
    std::string server, load, peer;
    std::vector<Scenario> scenarios{{1, 0}, {100, 0}, {1000, 0}};
    int stall = 0;
    std::vector<bench::Reader> readers{bench::Reader::kCpp};
    int restart_storm = 0;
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
        else if (name == "--restart-storm")
            o.restart_storm = std::stoi(value);
        else if (name == "--reader") {
            if (value == "cpp")
                o.readers = {bench::Reader::kCpp};
            else if (value == "browser")
                o.readers = {bench::Reader::kBrowser};
            else if (value == "both")
                o.readers = {bench::Reader::kCpp, bench::Reader::kBrowser};
            else
                die("--reader is cpp, browser or both");
        } else if (name == "--clients") {
            o.scenarios.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) {
                auto slash = item.find('/');
                int n = std::stoi(item.substr(0, slash));
                int k = slash == std::string::npos ? 0 : std::stoi(item.substr(slash + 1));
                if (n < 1 || k < 0 || k >= n) die("a client count is N or N/K with 0 <= K < N");
                o.scenarios.push_back({n, k});
            }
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
std::string node_program() {
    const char* n = std::getenv("NODE");
    return n != nullptr ? n : "node";
}

// The load client of `reader`, started with `args`; posix_spawn wants a path, so node is
// found on PATH through /usr/bin/env.
std::unique_ptr<ChildProcess> start_reader(const Options& o, bench::Reader reader,
                                           std::vector<std::string> args,
                                           const std::string& log_path) {
    if (reader == bench::Reader::kCpp)
        return std::make_unique<ChildProcess>(o.load, args, std::vector<std::string>{}, log_path);
    args.insert(args.begin(), {node_program(), (fs::path(o.peer) / "browser-reader.js").string()});
    return std::make_unique<ChildProcess>("/usr/bin/env", args, std::vector<std::string>{},
                                          log_path);
}

bench::Figures measure(const Options& o, bench::Reader reader, pid_t server_pid, std::uint16_t port,
                       int clients, int stall, const std::string& log_path) {
    auto child =
        start_reader(o, reader,
                     {"--port", std::to_string(port), "--clients", std::to_string(clients),
                      "--seconds", std::to_string(o.seconds), "--stall", std::to_string(stall)},
                     log_path);
    ChildProcess& load = *child;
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

// tarny-server on `port`, pointed at the fakes, once it listens and has collected.
std::unique_ptr<ChildProcess> start_tarny(const Options& o, const bench::FeedFiles& files,
                                          bench::FakeUpstream& upstream, std::uint16_t port,
                                          const std::string& log) {
    std::string nobody = fmt::format("127.0.0.1:{}", free_port());  // no NTP server there
    int radar_before = upstream.radar_requests();
    int weather_before = upstream.weather_requests();
    auto server = std::make_unique<ChildProcess>(
        o.server, std::vector<std::string>{"-p", std::to_string(port), "-c", files.config.string()},
        std::vector<std::string>{"TARNY_RADAR_SERVICE_BASE_URL=" + upstream.base_url(),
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
    return server;
}

std::unique_ptr<ChildProcess> start_peer(const Options& o, const bench::FeedFiles& files,
                                         std::uint16_t port, const std::string& log) {
    auto server = std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{node_program(), (fs::path(o.peer) / "server.js").string(),
                                 "--port", std::to_string(port), "--state",
                                 files.peer_state.string()},
        std::vector<std::string>{}, log);
    await([&] { return tarny::test::accepts_connections(port); }, 20s, "the peer to listen");
    return server;
}

bench::Figures run_tarny(const Options& o, bench::Reader reader, const bench::FeedFiles& files,
                         bench::FakeUpstream& upstream, int clients, int stall) {
    std::uint16_t port = free_port();
    std::string log =
        (files.dir / fmt::format("tarny-{}-{}-{}.log", bench::reader_name(reader), clients, stall))
            .string();
    wait_for_quarter_past_a_second();
    auto server = start_tarny(o, files, upstream, port, log);
    std::this_thread::sleep_for(1s);  // the runs store what they fetched
    bench::Figures figures = measure(o, reader, server->pid(), port, clients, stall, log + ".load");
    server->stop();
    return figures;
}

bench::Figures run_peer(const Options& o, bench::Reader reader, const bench::FeedFiles& files,
                        int clients, int stall) {
    std::uint16_t port = free_port();
    std::string log =
        (files.dir / fmt::format("peer-{}-{}-{}.log", bench::reader_name(reader), clients, stall))
            .string();
    wait_for_quarter_past_a_second();
    auto server = start_peer(o, files, port, log);
    std::this_thread::sleep_for(500ms);
    bench::Figures figures = measure(o, reader, server->pid(), port, clients, stall, log + ".load");
    server->stop();
    return figures;
}

// The restart storm against one server: `start` starts it on the port it is given. The
// browsers attach and hold the full state; the server is killed and started again on the same
// port at once; the figures are the browsers' way back and the new server's first minute.
bench::StormFigures run_storm(
    const Options& o, const bench::FeedFiles& files, const std::string& who,
    const std::function<std::unique_ptr<ChildProcess>(std::uint16_t, const std::string&)>& start) {
    bench::StormFigures f;
    f.clients = static_cast<size_t>(o.restart_storm);
    std::uint16_t port = free_port();
    std::string log = (files.dir / fmt::format("{}-storm-{}.log", who, o.restart_storm)).string();
    auto server = start(port, log);
    auto reader =
        start_reader(o, bench::Reader::kBrowser,
                     {"--port", std::to_string(port), "--clients", std::to_string(o.restart_storm),
                      "--restart-storm", "--storm-limit", "60"},
                     log + ".load");
    if (!reader->wait_for_out("storm-ready\n", 330s)) return f;
    std::this_thread::sleep_for(2s);
    // A browser has the full state once a time message follows its reconnection too; killed
    // at the same point of a second, both servers face the same wait for it.
    wait_for_quarter_past_a_second();
    server->signal(SIGKILL);
    server->wait_exit(10s);
    auto restarted = steady_clock::now();
    server = start(port, log + ".restarted");
    // The minute after the restart: the reader gives up 60 s after the first close.
    reader->wait_exit(90s);
    std::this_thread::sleep_until(restarted + 60s);
    auto sample = tarny::test::read_proc_sample(server->pid());
    double wall = std::chrono::duration<double>(steady_clock::now() - restarted).count();
    server->stop();
    std::string json_line = last_json_line(reader->out());
    if (json_line.empty() || !sample) return f;
    auto result = boost::json::parse(json_line).as_object();
    const auto& restore = result.at("restore_s").as_object();
    f.ok = true;
    f.restored = result.at("restored").to_number<size_t>();
    f.restore_p50_s = number(restore.at("p50"));
    f.restore_max_s = number(restore.at("max"));
    f.cpu_percent = tarny::test::cpu_percent(tarny::test::ProcSample{}, *sample, wall);
    f.peak_rss_mb = static_cast<double>(sample->peak_rss_kb) / 1024.0;
    return f;
}

std::vector<Scenario> scenarios_of(const Options& o) {
    std::vector<Scenario> scenarios = o.scenarios;
    if (o.stall > 0 && !scenarios.empty()) {
        int most = std::max_element(
                       scenarios.begin(), scenarios.end(),
                       [](const Scenario& a, const Scenario& b) { return a.clients < b.clients; })
                       ->clients;
        scenarios.push_back({most, o.stall});
    }
    return scenarios;
}

// Runs every scenario with every reader and prints the table, then the restart storm; the
// exit status is bench::exit_status's.
int run(const Options& o) {
    bench::Feed feed = bench::make_feed(o.radar_bytes);
    bench::FeedFiles files = bench::write_feed_files(feed, o.server);
    bench::FakeUpstream upstream(std::move(feed));
    std::cerr << "tarny-bench: data and logs in " << files.dir << "\n";

    std::string table = bench::table_head(o.seconds, o.radar_bytes);
    std::string verdicts;
    std::vector<bench::Figures> tarny_runs;
    bool peer_failed = false;
    size_t turn = 0;
    for (const Scenario& scenario : scenarios_of(o)) {
        auto [clients, stall] = scenario;
        std::string name =
            stall > 0 ? fmt::format("{} ({} stall)", clients, stall) : std::to_string(clients);
        for (bench::Reader reader : o.readers) {
            const char* reader_name = bench::reader_name(reader);
            std::cerr << "tarny-bench: " << name << " clients, " << reader_name << " reader\n";
            // Alternate which server goes first, so drift in the machine's load evens out.
            bench::Figures t, p;
            if (turn++ % 2 == 0) {
                t = run_tarny(o, reader, files, upstream, clients, stall);
                p = run_peer(o, reader, files, clients, stall);
            } else {
                p = run_peer(o, reader, files, clients, stall);
                t = run_tarny(o, reader, files, upstream, clients, stall);
            }
            tarny_runs.push_back(t);
            peer_failed = peer_failed || !p.ok;
            std::string rows = bench::figures_row("tarny", reader_name, name, t) +
                               bench::figures_row("peer", reader_name, name, p) +
                               bench::ratio_row(reader_name, name, t, p);
            std::cerr << rows;
            table += rows;
            auto misses = bench::missed_targets(reader, clients, stall, t, p);
            verdicts +=
                fmt::format("- {} clients, {} reader: {}\n", name, reader_name,
                            misses.empty() ? "every target met"
                                           : fmt::format("MISSED: {}", fmt::join(misses, "; ")));
        }
    }
    table += "\nRatios are tarny-server / peer (below 1: tarny-server is better).\n\nTargets:\n" +
             verdicts;
    if (o.restart_storm > 0) {
        std::cerr << "tarny-bench: restart storm, " << o.restart_storm << " browsers\n";
        bench::StormFigures t =
            run_storm(o, files, "tarny", [&](std::uint16_t port, const std::string& log) {
                return start_tarny(o, files, upstream, port, log);
            });
        bench::StormFigures p =
            run_storm(o, files, "peer", [&](std::uint16_t port, const std::string& log) {
                return start_peer(o, files, port, log);
            });
        peer_failed = peer_failed || !p.ok;
        if (!t.ok) tarny_runs.push_back(bench::Figures{});
        auto misses = bench::missed_storm_targets(t, p);
        table += "\nRestart storm (browser-like clients reconnecting 3 s after each close):\n\n" +
                 bench::storm_head() + bench::storm_row("tarny", t) + bench::storm_row("peer", p) +
                 bench::storm_ratio_row(t, p) +
                 fmt::format("\nTargets: {}\n",
                             misses.empty() ? "every target met"
                                            : fmt::format("MISSED: {}", fmt::join(misses, "; ")));
    }
    std::cout << "\n" << table;
    if (!o.markdown.empty()) std::ofstream(o.markdown) << table;
    return bench::exit_status(tarny_runs, peer_failed);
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
