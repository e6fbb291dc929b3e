#include "report.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace bench {
namespace {

std::string ratio(double ours, double theirs) {
    if (theirs == 0) return ours == 0 ? "=" : "-";
    return fmt::format("{:.2f}", ours / theirs);
}

}  // namespace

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

std::string table_head(int seconds, size_t radar_bytes) {
    return fmt::format(
        "Machine: {}\nWindow: {} s per run; radar PNG {} bytes.\n\n"
        "| server | reader | clients | lag p50 ms | lag p99 ms | lag max ms | missed / repeated s "
        "| "
        "spread p99 ms (pushes) | CPU % | peak RSS MB | ramp s |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n",
        machine_line(), seconds, radar_bytes);
}

std::string figures_row(const std::string& who, const std::string& reader,
                        const std::string& scenario, const Figures& f) {
    if (!f.ok) {
        return fmt::format("| {} | {} | {} | run failed | | | | | | | |\n", who, reader, scenario);
    }
    return fmt::format(
        "| {} | {} | {} | {:.2f} | {:.2f} | {:.1f} | {} / {} | {:.0f} ({} of {}) | "
        "{:.1f} | {:.1f} | {:.1f} |\n",
        who, reader, scenario, f.lag_p50, f.lag_p99, f.lag_max, f.missed, f.repeated, f.spread_p99,
        f.pushes, f.pushes + f.incomplete, f.cpu_percent, f.peak_rss_mb, f.ramp_s);
}

std::string ratio_row(const std::string& reader, const std::string& scenario, const Figures& tarny,
                      const Figures& peer) {
    if (!tarny.ok || !peer.ok) return "";
    return fmt::format("| ratio | {} | {} | {} | {} | {} | {} | {} | {} | {} | |\n", reader,
                       scenario, ratio(tarny.lag_p50, peer.lag_p50),
                       ratio(tarny.lag_p99, peer.lag_p99), ratio(tarny.lag_max, peer.lag_max),
                       ratio(static_cast<double>(tarny.missed + tarny.repeated),
                             static_cast<double>(peer.missed + peer.repeated)),
                       ratio(tarny.spread_p99, peer.spread_p99),
                       ratio(tarny.cpu_percent, peer.cpu_percent),
                       ratio(tarny.peak_rss_mb, peer.peak_rss_mb));
}

const char* reader_name(Reader reader) {
    return reader == Reader::kCpp ? "cpp" : "browser";
}

std::vector<std::string> missed_targets(Reader reader, int clients, int stall, const Figures& tarny,
                                        const Figures& peer) {
    std::vector<std::string> misses;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) misses.push_back(what);
    };
    if (!tarny.ok) return {"run failed"};
    const bool cpp = reader == Reader::kCpp;
    if (cpp && clients >= 100) {
        double limit = clients >= 1000 ? 10 : 2;
        check(tarny.lag_p99 <= limit,
              fmt::format("lag p99 {:.2f} ms > {} ms", tarny.lag_p99, limit));
    }
    if (cpp) check(tarny.lag_max <= 50, fmt::format("lag max {:.1f} ms > 50 ms", tarny.lag_max));
    check(tarny.missed == 0 && tarny.repeated == 0,
          fmt::format("{} missed / {} repeated seconds", tarny.missed, tarny.repeated));
    check(tarny.dropped == 0, fmt::format("{} reading clients dropped", tarny.dropped));
    if (clients >= 1000) {
        check(tarny.incomplete == 0 && tarny.pushes > 0,
              fmt::format("{} pushes did not reach every client", tarny.incomplete));
        check(tarny.spread_p99 <= 1000,
              fmt::format("spread p99 {:.0f} ms > 1000 ms", tarny.spread_p99));
        check(tarny.cpu_percent <= 25, fmt::format("CPU {:.1f} % > 25 %", tarny.cpu_percent));
        check(tarny.peak_rss_mb <= 40,
              fmt::format("peak RSS {:.1f} MB > 40 MB", tarny.peak_rss_mb));
    }
    if (cpp && stall > 0) {
        check(tarny.stalled_closed == static_cast<size_t>(stall),
              fmt::format("{} of {} stalled clients closed", tarny.stalled_closed, stall));
    }
    if (!peer.ok) return misses;
    // At most `most` times the peer's figure (a peer figure of 0 allows only 0).
    auto within = [&](double ours, double theirs, double most, const char* what) {
        check(ours <= theirs * most,
              theirs > 0
                  ? fmt::format("{} {:.2f} × the peer's > {:.1f} ×", what, ours / theirs, most)
                  : fmt::format("{} not better than the peer's 0", what));
    };
    if (stall > 0) {
        within(tarny.lag_p50, peer.lag_p50, 0.5, "lag p50");
        within(tarny.lag_p99, peer.lag_p99, 0.7, "lag p99");
        within(tarny.lag_max, peer.lag_max, 1.0, "lag max");
        within(tarny.spread_p99, peer.spread_p99, 1.0, "spread p99");
        within(tarny.cpu_percent, peer.cpu_percent, 0.6, "CPU");
        within(tarny.peak_rss_mb, peer.peak_rss_mb, 0.5, "peak RSS");
        return misses;
    }
    within(tarny.lag_p99, peer.lag_p99, 1.0, "lag p99");
    within(tarny.lag_max, peer.lag_max, 1.0, "lag max");
    if (clients > 1) within(tarny.spread_p99, peer.spread_p99, 1.0, "spread p99");
    within(tarny.cpu_percent, peer.cpu_percent, 1.0, "CPU");
    within(tarny.peak_rss_mb, peer.peak_rss_mb, 1.0, "peak RSS");
    return misses;
}

int exit_status(const std::vector<Figures>& tarny_runs, bool any_run_failed) {
    if (any_run_failed) return 1;
    for (const Figures& f : tarny_runs)
        if (!f.ok) return 1;
    for (const Figures& f : tarny_runs)
        if (f.missed > 0 || f.repeated > 0) return 3;
    return 0;
}

std::string storm_head() {
    return "| server | browsers | back with full state | full state again p50 s | max s | "
           "CPU % over the minute | peak RSS MB |\n|---|---|---|---|---|---|---|\n";
}

std::string storm_row(const std::string& who, const StormFigures& f) {
    if (!f.ok) return fmt::format("| {} | {} | run failed | | | | |\n", who, f.clients);
    return fmt::format("| {} | {} | {} | {:.2f} | {:.2f} | {:.1f} | {:.1f} |\n", who, f.clients,
                       f.restored, f.restore_p50_s, f.restore_max_s, f.cpu_percent, f.peak_rss_mb);
}

std::string storm_ratio_row(const StormFigures& tarny, const StormFigures& peer) {
    if (!tarny.ok || !peer.ok) return "";
    return fmt::format("| ratio | {} | | {} | {} | {} | {} |\n", tarny.clients,
                       ratio(tarny.restore_p50_s, peer.restore_p50_s),
                       ratio(tarny.restore_max_s, peer.restore_max_s),
                       ratio(tarny.cpu_percent, peer.cpu_percent),
                       ratio(tarny.peak_rss_mb, peer.peak_rss_mb));
}

std::vector<std::string> missed_storm_targets(const StormFigures& tarny, const StormFigures& peer) {
    if (!tarny.ok) return {"run failed"};
    std::vector<std::string> misses;
    if (tarny.restored < tarny.clients) {
        misses.push_back(fmt::format("{} of {} browsers never got the full state back",
                                     tarny.clients - tarny.restored, tarny.clients));
    }
    if (!peer.ok) return misses;
    if (peer.restored == peer.clients && tarny.restore_max_s > peer.restore_max_s) {
        misses.push_back(fmt::format("full state everywhere after {:.2f} s, the peer {:.2f} s",
                                     tarny.restore_max_s, peer.restore_max_s));
    }
    if (tarny.peak_rss_mb > 0.5 * peer.peak_rss_mb) {
        misses.push_back(fmt::format("peak RSS {:.2f} × the peer's > 0.5 ×",
                                     tarny.peak_rss_mb / peer.peak_rss_mb));
    }
    return misses;
}

}  // namespace bench
