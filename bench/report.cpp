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
        "| server | clients | lag p50 ms | lag p99 ms | lag max ms | missed / repeated s | "
        "spread p99 ms (pushes) | CPU % | peak RSS MB | ramp s |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n",
        machine_line(), seconds, radar_bytes);
}

std::string figures_row(const std::string& who, const std::string& scenario, const Figures& f) {
    if (!f.ok) return fmt::format("| {} | {} | run failed | | | | | | | |\n", who, scenario);
    return fmt::format(
        "| {} | {} | {:.2f} | {:.2f} | {:.1f} | {} / {} | {:.0f} ({} of {}) | "
        "{:.1f} | {:.1f} | {:.1f} |\n",
        who, scenario, f.lag_p50, f.lag_p99, f.lag_max, f.missed, f.repeated, f.spread_p99,
        f.pushes, f.pushes + f.incomplete, f.cpu_percent, f.peak_rss_mb, f.ramp_s);
}

std::string ratio_row(const std::string& scenario, const Figures& tarny, const Figures& peer) {
    if (!tarny.ok || !peer.ok) return "";
    return fmt::format("| ratio | {} | {} | {} | {} | {} | {} | {} | {} | |\n", scenario,
                       ratio(tarny.lag_p50, peer.lag_p50), ratio(tarny.lag_p99, peer.lag_p99),
                       ratio(tarny.lag_max, peer.lag_max),
                       ratio(static_cast<double>(tarny.missed + tarny.repeated),
                             static_cast<double>(peer.missed + peer.repeated)),
                       ratio(tarny.spread_p99, peer.spread_p99),
                       ratio(tarny.cpu_percent, peer.cpu_percent),
                       ratio(tarny.peak_rss_mb, peer.peak_rss_mb));
}

std::vector<std::string> missed_targets(int clients, int stall, const Figures& tarny,
                                        const Figures& peer) {
    std::vector<std::string> misses;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) misses.push_back(what);
    };
    if (!tarny.ok) return {"run failed"};
    if (clients >= 100) {
        double limit = clients >= 1000 ? 10 : 2;
        check(tarny.lag_p99 <= limit,
              fmt::format("lag p99 {:.2f} ms > {} ms", tarny.lag_p99, limit));
    }
    check(tarny.lag_max <= 50, fmt::format("lag max {:.1f} ms > 50 ms", tarny.lag_max));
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
    if (stall > 0) {
        check(tarny.stalled_closed == static_cast<size_t>(stall),
              fmt::format("{} of {} stalled clients closed", tarny.stalled_closed, stall));
    }
    if (peer.ok) {
        check(tarny.lag_p99 <= peer.lag_p99, "lag p99 not better than the peer");
        check(tarny.lag_max <= peer.lag_max, "lag max not better than the peer");
        if (clients > 1) {
            check(tarny.spread_p99 <= peer.spread_p99, "spread p99 not better than the peer");
        }
        check(tarny.cpu_percent <= peer.cpu_percent, "CPU not lower than the peer");
        check(tarny.peak_rss_mb <= peer.peak_rss_mb, "peak RSS not lower than the peer");
    }
    return misses;
}

}  // namespace bench
