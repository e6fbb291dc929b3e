// tarny-bench: runs the push benchmark. For each arrival mode, client count and reader it
// starts tarny-server (fed by fake upstream services on loopback) and each peer, the Node.js
// one and the Go one (fed the same texts and image), one after the other, runs the load client
// against each, samples the server's CPU time and peak RSS from /proc over the measured window,
// and prints a table per mode with each figure's median over the repeated runs and
// tarny-server's ratio to each peer.
//
//   tarny-bench --server build/tarny-server --load build-bench/bench/tarny-load
//               --peer bench/peer [--peer-go build-bench/bench/peer-go]
//               [--peers node,go] [--clients 1,100,100/5,1000:browser] [--stall 10]
//               [--seconds 30] [--reader cpp|browser|both] [--arrival everyone|newcomer|both]
//               [--repeat R] [--restart-storm N] [--radar-bytes 300000] [--markdown out.md]
//
// A client count N/K runs N clients, K of which stop reading once the window starts; N:reader
// runs it with that reader only. With --stall K, one more run connects as many clients as the
// largest count, K of them stalled. --reader picks the load client: tarny-load (cpp), the
// browser-like Node.js reader beside the Node peer (browser), or each in turn. --arrival sets
// who gets the full state when a browser arrives (TARNY_NEW_CONNECTION_PUSH, the peers'
// --arrival). --peers picks the peers (by default node, and go when --peer-go names it).
// --restart-storm N attaches N browser-like clients to each server, kills it, starts it
// again and measures how long until every one has the full state back.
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
    std::vector<bench::Reader> readers;  // empty: the --reader ones
};

struct Options {
    std::string server, load, peer, peer_go;
    std::vector<std::string> peers;
    std::vector<Scenario> scenarios{{1, 0, {}}, {100, 0, {}}, {1000, 0, {}}};
    int stall = 0;
    std::vector<bench::Reader> readers{bench::Reader::kCpp};
    std::vector<bench::Arrival> arrivals{bench::Arrival::kNewcomer, bench::Arrival::kEveryone};
    int repeats = 1;
    int restart_storm = 0;
    int seconds = 30;
    size_t radar_bytes = 300000;
    std::string markdown;
};

[[noreturn]] void die(const std::string& why) {
    std::cerr << "tarny-bench: " << why << "\n";
    std::exit(1);
}

std::vector<bench::Reader> readers_named(const std::string& name) {
    if (name == "cpp") return {bench::Reader::kCpp};
    if (name == "browser") return {bench::Reader::kBrowser};
    if (name == "both") return {bench::Reader::kCpp, bench::Reader::kBrowser};
    die("a reader is cpp, browser or both");
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        items.push_back(item);
    return items;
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
        else if (name == "--peer-go")
            o.peer_go = value;
        else if (name == "--peers")
            o.peers = split(value);
        else if (name == "--stall")
            o.stall = std::stoi(value);
        else if (name == "--seconds")
            o.seconds = std::stoi(value);
        else if (name == "--repeat")
            o.repeats = std::stoi(value);
        else if (name == "--radar-bytes")
            o.radar_bytes = std::stoul(value);
        else if (name == "--markdown")
            o.markdown = value;
        else if (name == "--restart-storm")
            o.restart_storm = std::stoi(value);
        else if (name == "--reader")
            o.readers = readers_named(value);
        else if (name == "--arrival") {
            if (value == "everyone")
                o.arrivals = {bench::Arrival::kEveryone};
            else if (value == "newcomer")
                o.arrivals = {bench::Arrival::kNewcomer};
            else if (value == "both")
                o.arrivals = {bench::Arrival::kNewcomer, bench::Arrival::kEveryone};
            else
                die("--arrival is everyone, newcomer or both");
        } else if (name == "--clients") {
            o.scenarios.clear();
            for (const std::string& item : split(value)) {
                auto colon = item.find(':');
                std::string count = item.substr(0, colon);
                auto slash = count.find('/');
                int n = std::stoi(count.substr(0, slash));
                int k = slash == std::string::npos ? 0 : std::stoi(count.substr(slash + 1));
                if (n < 1 || k < 0 || k >= n) die("a client count is N or N/K with 0 <= K < N");
                o.scenarios.push_back({n, k,
                                       colon == std::string::npos
                                           ? std::vector<bench::Reader>{}
                                           : readers_named(item.substr(colon + 1))});
            }
        } else {
            die("unknown option " + name);
        }
    }
    if (o.server.empty() || o.load.empty() || o.peer.empty()) {
        die("--server, --load and --peer are required");
    }
    if (o.peers.empty()) {
        o.peers = {"node"};
        if (!o.peer_go.empty()) o.peers.push_back("go");
    }
    for (const std::string& peer : o.peers) {
        if (peer != "node" && peer != "go") die("a peer is node or go");
        if (peer == "go" && o.peer_go.empty()) die("the go peer needs --peer-go");
    }
    // The Go peer as built, or the folder it was built into.
    if (fs::is_directory(o.peer_go)) o.peer_go = (fs::path(o.peer_go) / "tarny-peer-go").string();
    if (o.repeats < 1) die("--repeat is at least 1");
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
                       int clients, int stall, std::chrono::seconds connect_limit,
                       const std::string& log_path) {
    auto child =
        start_reader(o, reader,
                     {"--port", std::to_string(port), "--clients", std::to_string(clients),
                      "--seconds", std::to_string(o.seconds), "--stall", std::to_string(stall),
                      "--connect-limit", std::to_string(connect_limit.count())},
                     log_path);
    ChildProcess& load = *child;
    // The load client gives up on connecting after `connect_limit` and settles for 6 s;
    // stalled clients are checked 25 s after the window.
    if (!load.wait_for_out("window-start\n", connect_limit + 30s)) {
        bench::Figures gave_up;
        if (load.wait_exit(5s)) gave_up.ramp_limit_s = static_cast<double>(connect_limit.count());
        return gave_up;
    }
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

// A server under test: tarny-server or a peer, started on a port with an arrival mode.
struct Server {
    std::string name;  // its rows' name: tarny, node, go
    std::function<std::unique_ptr<ChildProcess>(std::uint16_t port, bench::Arrival arrival,
                                                const std::string& log)>
        start;
    std::chrono::milliseconds after_start;  // before the load client connects
};

// tarny-server on `port`, pointed at the fakes, once it listens and has collected.
std::unique_ptr<ChildProcess> start_tarny(const Options& o, const bench::FeedFiles& files,
                                          bench::FakeUpstream& upstream, std::uint16_t port,
                                          bench::Arrival arrival, const std::string& log) {
    std::string nobody = fmt::format("127.0.0.1:{}", free_port());  // no NTP server there
    int radar_before = upstream.radar_requests();
    int weather_before = upstream.weather_requests();
    auto server = std::make_unique<ChildProcess>(
        o.server, std::vector<std::string>{"-p", std::to_string(port), "-c", files.config.string()},
        std::vector<std::string>{
            "TARNY_RADAR_SERVICE_BASE_URL=" + upstream.base_url(),
            "TARNY_OPEN_METEO_BASE_URL=" + upstream.base_url(),
            "TARNY_SENSOR_SERVICE_BASE_URL=" + upstream.base_url(), "TARNY_NTP_HOST=" + nobody,
            "TARNY_NTP_FALLBACK_HOST=" + nobody,
            fmt::format("TARNY_NEW_CONNECTION_PUSH={}", bench::arrival_name(arrival))},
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

// A peer started with `program` and `args`, plus the port, the state file and the mode.
std::unique_ptr<ChildProcess> start_peer(const std::string& program, std::vector<std::string> args,
                                         const bench::FeedFiles& files, std::uint16_t port,
                                         bench::Arrival arrival, const std::string& log) {
    args.insert(args.end(), {"--port", std::to_string(port), "--state", files.peer_state.string(),
                             "--arrival", bench::arrival_name(arrival)});
    auto server = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{}, log);
    await([&] { return tarny::test::accepts_connections(port); }, 20s, "the peer to listen");
    return server;
}

// tarny-server first, then the peers of --peers.
std::vector<Server> servers_of(const Options& o, const bench::FeedFiles& files,
                               bench::FakeUpstream& upstream) {
    std::vector<Server> servers{{"tarny",
                                 [&o, &files, &upstream](std::uint16_t port, bench::Arrival arrival,
                                                         const std::string& log) {
                                     return start_tarny(o, files, upstream, port, arrival, log);
                                 },
                                 1s}};  // the runs store what they fetched
    for (const std::string& peer : o.peers) {
        if (peer == "node") {
            servers.push_back(
                {"node",
                 [&o, &files](std::uint16_t port, bench::Arrival arrival, const std::string& log) {
                     return start_peer("/usr/bin/env",
                                       {node_program(), (fs::path(o.peer) / "server.js").string()},
                                       files, port, arrival, log);
                 },
                 500ms});
        } else {
            servers.push_back(
                {"go",
                 [&o, &files](std::uint16_t port, bench::Arrival arrival, const std::string& log) {
                     return start_peer(o.peer_go, {}, files, port, arrival, log);
                 },
                 500ms});
        }
    }
    return servers;
}

// One server, one load client, one window.
bench::Figures run_once(const Options& o, const Server& server, bench::Arrival arrival,
                        bench::Reader reader, int clients, int stall, int repeat,
                        std::chrono::seconds connect_limit, const bench::FeedFiles& files) {
    std::uint16_t port = free_port();
    std::string log =
        (files.dir / fmt::format("{}-{}-{}-{}-{}-{}.log", server.name, bench::arrival_name(arrival),
                                 bench::reader_name(reader), clients, stall, repeat + 1))
            .string();
    wait_for_quarter_past_a_second();
    auto process = server.start(port, arrival, log);
    std::this_thread::sleep_for(server.after_start);
    bench::Figures figures =
        measure(o, reader, process->pid(), port, clients, stall, connect_limit, log + ".load");
    process->stop();
    return figures;
}

// The restart storm against one server. The browsers attach and hold the full state; the
// server is killed and started again on the same port at once; the figures are the browsers'
// way back and the new server's first minute.
bench::StormFigures run_storm(const Options& o, const bench::FeedFiles& files, const Server& server,
                              bench::Arrival arrival, int repeat,
                              std::chrono::seconds connect_limit) {
    bench::StormFigures f;
    f.clients = static_cast<size_t>(o.restart_storm);
    std::uint16_t port = free_port();
    std::string log =
        (files.dir / fmt::format("{}-{}-storm-{}-{}.log", server.name, bench::arrival_name(arrival),
                                 o.restart_storm, repeat + 1))
            .string();
    auto process = server.start(port, arrival, log);
    auto reader = start_reader(o, bench::Reader::kBrowser,
                               {"--port", std::to_string(port), "--clients",
                                std::to_string(o.restart_storm), "--restart-storm", "--storm-limit",
                                "60", "--connect-limit", std::to_string(connect_limit.count())},
                               log + ".load");
    if (!reader->wait_for_out("storm-ready\n", connect_limit + 30s)) {
        if (reader->wait_exit(5s)) f.ramp_limit_s = static_cast<double>(connect_limit.count());
        return f;
    }
    std::this_thread::sleep_for(2s);
    // A browser has the full state once a time message follows its reconnection too; killed
    // at the same point of a second, every server faces the same wait for it.
    wait_for_quarter_past_a_second();
    process->signal(SIGKILL);
    process->wait_exit(10s);
    auto restarted = steady_clock::now();
    process = server.start(port, arrival, log + ".restarted");
    // The minute after the restart: the reader gives up 60 s after the first close.
    reader->wait_exit(90s);
    std::this_thread::sleep_until(restarted + 60s);
    auto sample = tarny::test::read_proc_sample(process->pid());
    double wall = std::chrono::duration<double>(steady_clock::now() - restarted).count();
    process->stop();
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
        scenarios.push_back({most, o.stall, {}});
    }
    for (Scenario& scenario : scenarios)
        if (scenario.readers.empty()) scenario.readers = o.readers;
    return scenarios;
}

// Runs every server `repeats` times with `run`, rotating which goes first (`turn` counts on
// across calls), so that drift in the machine's load evens out; the runs per server.
template <class Result>
std::vector<std::vector<Result>> repeated_runs(
    const std::vector<Server>& servers, int repeats, size_t& turn,
    const std::function<Result(const Server&, int)>& run) {
    std::vector<std::vector<Result>> runs(servers.size());
    for (int repeat = 0; repeat < repeats; ++repeat) {
        size_t first = turn++ % servers.size();
        for (size_t i = 0; i < servers.size(); ++i) {
            size_t s = (first + i) % servers.size();
            runs[s].push_back(run(servers[s], repeat));
        }
    }
    return runs;
}

// What the runs whose figures are targets add up to, for the exit status.
struct Outcome {
    std::vector<bench::Figures> tarny_runs;
    bool any_run_failed = false;
};

// One arrival mode: every scenario with every reader, then the restart storm; the mode's
// tables and targets.
std::string run_mode(const Options& o, const std::vector<Server>& servers, bench::Arrival arrival,
                     const bench::FeedFiles& files, size_t& turn, Outcome& outcome) {
    const char* mode = bench::arrival_name(arrival);
    // A mode whose runs are no targets is reported, not weighed: each run once, and a ramp that
    // has not ended after 2 minutes is written down as such.
    const bool target = bench::is_target(arrival);
    const std::chrono::seconds connect_limit = target ? 300s : 120s;
    std::string table = bench::table_columns();
    std::string verdicts;
    for (const Scenario& scenario : scenarios_of(o)) {
        auto [clients, stall, readers] = scenario;
        std::string name =
            stall > 0 ? fmt::format("{} ({} stall)", clients, stall) : std::to_string(clients);
        for (bench::Reader reader : readers) {
            const char* reader_name = bench::reader_name(reader);
            std::cerr << fmt::format("tarny-bench: {}: {} clients, {} reader\n", mode, name,
                                     reader_name);
            auto runs = repeated_runs<bench::Figures>(
                servers, target ? o.repeats : 1, turn, [&](const Server& server, int repeat) {
                    return run_once(o, server, arrival, reader, clients, stall, repeat,
                                    connect_limit, files);
                });
            bench::Figures tarny = bench::median_of(runs[0]);
            std::vector<bench::PeerFigures> peers;
            for (size_t s = 1; s < servers.size(); ++s)
                peers.push_back({servers[s].name, bench::median_of(runs[s])});
            std::string rows = bench::figures_row("tarny", reader_name, name, tarny);
            for (const auto& peer : peers)
                rows += bench::figures_row(peer.name, reader_name, name, peer.figures);
            for (const auto& peer : peers)
                rows += bench::ratio_row(reader_name, name, tarny, peer);
            std::cerr << rows;
            table += rows;
            if (target) {
                outcome.tarny_runs.insert(outcome.tarny_runs.end(), runs[0].begin(), runs[0].end());
                for (size_t s = 1; s < servers.size(); ++s)
                    for (const bench::Figures& run : runs[s])
                        outcome.any_run_failed = outcome.any_run_failed || !run.ok;
            }
            verdicts += fmt::format(
                "- {} clients, {} reader: {}\n", name, reader_name,
                bench::verdict(target,
                               bench::missed_targets(reader, clients, stall, tarny, peers)));
        }
    }
    std::string section =
        fmt::format("\n### Arrival: {}\n\n{}\nTargets:\n{}", mode, table, verdicts);
    if (o.restart_storm <= 0) return section;

    std::cerr << fmt::format("tarny-bench: {}: restart storm, {} browsers\n", mode,
                             o.restart_storm);
    auto storms = repeated_runs<bench::StormFigures>(
        servers, target ? o.repeats : 1, turn, [&](const Server& server, int repeat) {
            return run_storm(o, files, server, arrival, repeat, connect_limit);
        });
    bench::StormFigures tarny = bench::median_of(storms[0]);
    std::vector<bench::PeerStorm> peers;
    for (size_t s = 1; s < servers.size(); ++s)
        peers.push_back({servers[s].name, bench::median_of(storms[s])});
    std::string rows = bench::storm_row("tarny", tarny);
    for (const auto& peer : peers)
        rows += bench::storm_row(peer.name, peer.figures);
    for (const auto& peer : peers)
        rows += bench::storm_ratio_row(tarny, peer);
    std::cerr << rows;
    if (target) {
        for (const bench::StormFigures& storm : storms[0])
            if (!storm.ok) outcome.tarny_runs.push_back(bench::Figures{});
        for (size_t s = 1; s < servers.size(); ++s)
            for (const bench::StormFigures& storm : storms[s])
                outcome.any_run_failed = outcome.any_run_failed || !storm.ok;
    }
    return section +
           fmt::format(
               "\nRestart storm (browser-like clients reconnecting 3 s after each close):\n\n{}{}"
               "\nTargets: {}\n",
               bench::storm_columns(), rows,
               bench::verdict(target, bench::missed_storm_targets(tarny, peers)));
}

// Runs every mode and prints the tables; the exit status is bench::exit_status's.
int run(const Options& o) {
    bench::Feed feed = bench::make_feed(o.radar_bytes);
    bench::FeedFiles files = bench::write_feed_files(feed, o.server);
    bench::FakeUpstream upstream(std::move(feed));
    std::cerr << "tarny-bench: data and logs in " << files.dir << "\n";

    std::vector<Server> servers = servers_of(o, files, upstream);
    std::string report = bench::report_head(o.seconds, o.repeats, o.radar_bytes);
    Outcome outcome;
    size_t turn = 0;
    for (bench::Arrival arrival : o.arrivals)
        report += run_mode(o, servers, arrival, files, turn, outcome);
    std::cout << "\n" << report;
    if (!o.markdown.empty()) std::ofstream(o.markdown) << report;
    return bench::exit_status(outcome.tarny_runs, outcome.any_run_failed);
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
