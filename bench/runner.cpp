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
#include "fake_services.h"
#include "proc_sample.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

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

unsigned short free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool port_accepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A child process; stdout goes to `out_fd` (or a log file), stderr to the log file.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::string& log_path, int out_fd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        } else {
            posix_spawn_file_actions_adddup2(&actions, 2, 1);
        }
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            die("cannot start " + argv[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (!running()) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 80 && running(); ++i)
            std::this_thread::sleep_for(100ms);
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

struct Figures {
    bool ok = false;
    double lag_p50 = 0, lag_p99 = 0, lag_max = 0;
    int64_t missed = 0, repeated = 0;
    double spread_p99 = 0;
    size_t pushes = 0, incomplete = 0;
    double cpu_percent = 0;
    double peak_rss_mb = 0;
    double ramp_s = 0;
    size_t dropped = 0, stalled_closed = 0;
    double mb_received = 0;
};

double number(const boost::json::value& v) {
    return v.is_double() ? v.as_double() : static_cast<double>(v.to_number<int64_t>());
}

// Runs the load client against `port` and samples `server_pid` over its window.
Figures measure(const Options& o, pid_t server_pid, unsigned short port, int clients, int stall,
                const std::string& log_path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) die("pipe");
    Child load({o.load, "--port", std::to_string(port), "--clients", std::to_string(clients),
                "--seconds", std::to_string(o.seconds), "--stall", std::to_string(stall)},
               {}, log_path, pipe_fds[1]);
    close(pipe_fds[1]);
    Figures f;
    std::optional<bench::ProcSample> start, end;
    steady_clock::time_point start_time, end_time;
    std::string pending, json_line;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line == "window-start") {
                start = bench::read_proc_sample(server_pid);
                start_time = steady_clock::now();
            } else if (line == "window-end") {
                end = bench::read_proc_sample(server_pid);
                end_time = steady_clock::now();
            } else if (line.starts_with("{")) {
                json_line = line;
            }
        }
    }
    close(pipe_fds[0]);
    load.stop();
    auto last = bench::read_proc_sample(server_pid);
    if (json_line.empty() || !start || !end || !last) return f;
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
    f.cpu_percent = bench::cpu_percent(
        *start, *end, std::chrono::duration<double>(end_time - start_time).count());
    f.peak_rss_mb = static_cast<double>(last->peak_rss_kb) / 1024.0;
    return f;
}

std::string os_release_id() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ID=")) {
            std::string id = line.substr(3);
            if (id.size() >= 2 && id.front() == '"' && id.back() == '"') {
                id = id.substr(1, id.size() - 2);
            }
            return id;
        }
    }
    return "unknown";
}

std::string server_version(const std::string& server) {
    std::string command = server + " -v 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char line[256] = {};
    std::string out = fgets(line, sizeof line, p) != nullptr ? line : "";
    pclose(p);
    auto colon = out.find(": ");
    if (colon == std::string::npos) return "";
    out = out.substr(colon + 2);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct Data {
    fs::path dir;
    fs::path config;
    fs::path peer_state;
};

const char* kConfig = R"({
  "external_data_method": "direct",
  "external_data_url": "",
  "weather_points": [
    {"slug": "oak7_buiten", "method": "open_meteo_com", "position": {"lat": "52.37", "long": "4.89"}},
    {"slug": "oak7_binnen", "method": "tarny", "tpid": "S-001-002", "position": {"lat": "52.37", "long": "4.89"}},
    {"slug": "vorn_buiten", "method": "open_meteo_com", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_binnen", "method": "tarny", "tpid": "S-001-001", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_boven", "method": "tarny", "tpid": "S-001-003", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_kelder", "method": "tarny", "tpid": "S-001-004", "position": {"lat": "51.92", "long": "4.48"}}
  ]
}
)";

// Writes the configuration for tarny-server and the same texts and image for the peer.
Data write_data(const Options& o, const bench::FakeData& fake) {
    Data d;
    d.dir = fs::temp_directory_path() / fmt::format("tarny-bench-{}", getpid());
    fs::create_directories(d.dir);
    d.config = d.dir / "system-config.json";
    std::ofstream(d.config) << kConfig;
    fs::path png = d.dir / "radar.png";
    std::ofstream(png, std::ios::binary) << fake.radar_png;

    boost::json::array weather;
    auto config = boost::json::parse(kConfig).as_object();
    for (const auto& point : config.at("weather_points").as_array()) {
        const auto& p = point.as_object();
        bool sensor = p.at("method").as_string() == "tarny";
        weather.push_back(
            boost::json::array{p.at("slug"), sensor ? fake.sensor_json : fake.forecast_json});
    }
    boost::json::object state{{"weather", weather},
                              {"accuracy", "9901"},  // no NTP server answers in the benchmark
                              {"platform_os", os_release_id()},
                              {"platform_arch", "amd64"},
                              {"platform_version", server_version(o.server)},
                              {"external_data_method", "direct"},
                              {"external_data_url", ""},
                              {"radar_png", png.string()}};
    d.peer_state = d.dir / "peer-state.json";
    std::ofstream(d.peer_state) << boost::json::serialize(state);
    return d;
}

void wait_until(const std::function<bool()>& ready, std::chrono::seconds limit,
                const std::string& what) {
    auto deadline = steady_clock::now() + limit;
    while (!ready()) {
        if (steady_clock::now() > deadline) die("timed out waiting for " + what);
        std::this_thread::sleep_for(50ms);
    }
}

// Both servers start their 5-second push when they start. A push that ends just after a whole
// second holds that second's time message back behind the radar image on every client, for
// either server; so that both are measured alike, each is started a quarter second past a
// whole second and its pushes fall there too.
void wait_for_quarter_past_a_second() {
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 250ms);
}

Figures run_tarny(const Options& o, const Data& d, bench::FakeServices& fake, int clients,
                  int stall) {
    unsigned short port = free_port();
    std::string nobody = fmt::format("127.0.0.1:{}", free_port());  // no NTP server there
    int radar_before = fake.radar_requests();
    int weather_before = fake.weather_requests();
    std::string log = (d.dir / fmt::format("tarny-{}-{}.log", clients, stall)).string();
    wait_for_quarter_past_a_second();
    Child server({o.server, "-p", std::to_string(port), "-c", d.config.string()},
                 {"TARNY_RADAR_SERVICE_BASE_URL=" + fake.base_url(),
                  "TARNY_OPEN_METEO_BASE_URL=" + fake.base_url(),
                  "TARNY_SENSOR_SERVICE_BASE_URL=" + fake.base_url(), "TARNY_NTP_HOST=" + nobody,
                  "TARNY_NTP_FALLBACK_HOST=" + nobody},
                 log);
    wait_until([&] { return port_accepts(port); }, 20s, "tarny-server to listen");
    wait_until(
        [&] {
            return fake.radar_requests() > radar_before &&
                   fake.weather_requests() >= weather_before + 6;
        },
        20s, "tarny-server to collect");
    std::this_thread::sleep_for(1s);  // the runs store what they fetched
    return measure(o, server.pid(), port, clients, stall, log + ".load");
}

Figures run_peer(const Options& o, const Data& d, int clients, int stall) {
    unsigned short port = free_port();
    std::string log = (d.dir / fmt::format("peer-{}-{}.log", clients, stall)).string();
    std::string node = "node";
    if (const char* n = std::getenv("NODE")) node = n;
    // posix_spawn wants a path: find node on PATH through /usr/bin/env.
    wait_for_quarter_past_a_second();
    Child server({"/usr/bin/env", node, (fs::path(o.peer) / "server.js").string(), "--port",
                  std::to_string(port), "--state", d.peer_state.string()},
                 {}, log);
    wait_until([&] { return port_accepts(port); }, 20s, "the peer to listen");
    std::this_thread::sleep_for(500ms);
    return measure(o, server.pid(), port, clients, stall, log + ".load");
}

std::string ratio(double ours, double theirs) {
    if (theirs == 0) return ours == 0 ? "=" : "-";
    return fmt::format("{:.2f}", ours / theirs);
}

std::string row(const std::string& who, const std::string& scenario, const Figures& f) {
    if (!f.ok) return fmt::format("| {} | {} | run failed | | | | | | | |\n", who, scenario);
    return fmt::format(
        "| {} | {} | {:.2f} | {:.2f} | {:.1f} | {} / {} | {:.0f} ({} of {}) | "
        "{:.1f} | {:.1f} | {:.1f} |\n",
        who, scenario, f.lag_p50, f.lag_p99, f.lag_max, f.missed, f.repeated, f.spread_p99,
        f.pushes, f.pushes + f.incomplete, f.cpu_percent, f.peak_rss_mb, f.ramp_s);
}

std::string ratio_row(const std::string& scenario, const Figures& t, const Figures& p) {
    if (!t.ok || !p.ok) return "";
    return fmt::format("| ratio | {} | {} | {} | {} | {} | {} | {} | {} | |\n", scenario,
                       ratio(t.lag_p50, p.lag_p50), ratio(t.lag_p99, p.lag_p99),
                       ratio(t.lag_max, p.lag_max),
                       ratio(static_cast<double>(t.missed + t.repeated),
                             static_cast<double>(p.missed + p.repeated)),
                       ratio(t.spread_p99, p.spread_p99), ratio(t.cpu_percent, p.cpu_percent),
                       ratio(t.peak_rss_mb, p.peak_rss_mb));
}

// What tarny-server must show at each client count; empty when every target is met.
std::vector<std::string> missed_targets(int clients, int stall, const Figures& t,
                                        const Figures& p) {
    std::vector<std::string> misses;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) misses.push_back(what);
    };
    if (!t.ok) return {"run failed"};
    if (clients >= 100) {
        double limit = clients >= 1000 ? 10 : 2;
        check(t.lag_p99 <= limit, fmt::format("lag p99 {:.2f} ms > {} ms", t.lag_p99, limit));
    }
    check(t.lag_max <= 50, fmt::format("lag max {:.1f} ms > 50 ms", t.lag_max));
    check(t.missed == 0 && t.repeated == 0,
          fmt::format("{} missed / {} repeated seconds", t.missed, t.repeated));
    check(t.dropped == 0, fmt::format("{} reading clients dropped", t.dropped));
    if (clients >= 1000) {
        check(t.incomplete == 0 && t.pushes > 0,
              fmt::format("{} pushes did not reach every client", t.incomplete));
        check(t.spread_p99 <= 1000, fmt::format("spread p99 {:.0f} ms > 1000 ms", t.spread_p99));
        check(t.cpu_percent <= 25, fmt::format("CPU {:.1f} % > 25 %", t.cpu_percent));
        check(t.peak_rss_mb <= 40, fmt::format("peak RSS {:.1f} MB > 40 MB", t.peak_rss_mb));
    }
    if (stall > 0) {
        check(t.stalled_closed == static_cast<size_t>(stall),
              fmt::format("{} of {} stalled clients closed", t.stalled_closed, stall));
    }
    if (p.ok) {
        check(t.lag_p99 <= p.lag_p99, "lag p99 not better than the peer");
        check(t.lag_max <= p.lag_max, "lag max not better than the peer");
        if (clients > 1) {
            check(t.spread_p99 <= p.spread_p99, "spread p99 not better than the peer");
        }
        check(t.cpu_percent <= p.cpu_percent, "CPU not lower than the peer");
        check(t.peak_rss_mb <= p.peak_rss_mb, "peak RSS not lower than the peer");
    }
    return misses;
}

std::string machine_line() {
    utsname u{};
    uname(&u);
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.starts_with("model name")) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    double load[3] = {};
    getloadavg(load, 3);
    return fmt::format("{} cores of {}, Linux {} ({}), load average {:.2f} {:.2f} {:.2f}",
                       std::thread::hardware_concurrency(), cpu, u.release, u.machine, load[0],
                       load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o = parse_options(argc, argv);
    bench::FakeData fake_data = bench::make_fake_data(o.radar_bytes);
    bench::FakeServices fake(fake_data);
    Data data = write_data(o, fake_data);
    std::cerr << "tarny-bench: data and logs in " << data.dir << "\n";

    struct Scenario {
        int clients;
        int stall;
    };
    std::vector<Scenario> scenarios;
    for (int n : o.clients)
        scenarios.push_back({n, 0});
    if (o.stall > 0) {
        int most = *std::max_element(o.clients.begin(), o.clients.end());
        scenarios.push_back({most, o.stall});
    }

    std::string table = fmt::format(
        "Machine: {}\nWindow: {} s per run; radar PNG {} bytes.\n\n"
        "| server | clients | lag p50 ms | lag p99 ms | lag max ms | missed / repeated s | "
        "spread p99 ms (pushes) | CPU % | peak RSS MB | ramp s |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n",
        machine_line(), o.seconds, o.radar_bytes);
    std::string verdicts;
    bool all_met = true;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        auto [clients, stall] = scenarios[i];
        std::string name =
            stall > 0 ? fmt::format("{} ({} stall)", clients, stall) : std::to_string(clients);
        std::cerr << "tarny-bench: " << name << " clients\n";
        // Alternate which server goes first, so drift in the machine's load evens out.
        Figures t, p;
        if (i % 2 == 0) {
            t = run_tarny(o, data, fake, clients, stall);
            p = run_peer(o, data, clients, stall);
        } else {
            p = run_peer(o, data, clients, stall);
            t = run_tarny(o, data, fake, clients, stall);
        }
        std::string rows = row("tarny", name, t) + row("peer", name, p) + ratio_row(name, t, p);
        std::cerr << rows;
        table += rows;
        auto misses = missed_targets(clients, stall, t, p);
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
