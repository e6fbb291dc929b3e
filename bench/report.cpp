/*
 * Reduces the benchmark's repeated runs to medians, formats them as Markdown table rows and lists
 * the limits that were not met. Single runs go through a median_of overload, and its result feeds
 * the row functions and the target checks; exit_status looks at the single runs instead. The `ok`
 * flag steers all of this: figures of a record that is not ok stay out of medians, ratios and
 * limits, and its row shows a message in their place. No state is kept between calls, so the
 * functions may be called in any order once the medians exist.
 */
#include "report.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bench {
namespace {

// Keeps infinities and NaN out of the table: 0 over 0 gives "=", 5 over 0 gives "-", and 1 over 2
// gives "0.50".
std::string ratio(double ours, double theirs) {
    if (theirs == 0) return ours == 0 ? "=" : "-";
    return fmt::format("{:.2f}", ours / theirs);
}

// The median of `field` over `runs`, none of them empty.
template <class Run, class Field>
double median(const std::vector<const Run*>& runs, Field Run::*field) {
    // The values are copied out as doubles, so sorting leaves the order of `runs` alone and an
    // integer field is averaged without integer division.
    std::vector<double> values;
    for (const Run* run : runs)
        values.push_back(static_cast<double>(run->*field));
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // Three values give the one at index 1; four give the mean of those at 1 and 2, so {2, 4}
    // yields 3. With no values n / 2 - 1 would wrap around, which is why both median_of overloads
    // return before coming here with an empty list.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The pointers lead into the caller's vector, so they hold only while it lives and is not resized.
// Order is kept, which makes front() the earliest run that measured.
template <class Run>
std::vector<const Run*> measured(const std::vector<Run>& runs) {
    std::vector<const Run*> ok;
    for (const Run& run : runs)
        if (run.ok) ok.push_back(&run);
    return ok;
}

// What a run that measured nothing shows in place of its first figure.
std::string failed_cell(double ramp_limit_s) {
    // A limit of 0 means that no run gave up while connecting, so the plain message is used; 120
    // gives "still connecting after 120 s".
    return ramp_limit_s > 0 ? fmt::format("still connecting after {:.0f} s", ramp_limit_s)
                            : "run failed";
}

// The longest connection wait that any of `runs` gave up after; 0 when none did.
template <class Run>
double longest_ramp_limit(const std::vector<Run>& runs) {
    // Starting from 0 makes an empty list, or one where no run set a limit, come out as "no limit"
    // for failed_cell.
    double most = 0;
    for (const Run& run : runs)
        most = std::max(most, run.ramp_limit_s);
    return most;
}

// "3" when every run measured, "2 of 3" when not.
std::string runs_cell(size_t runs, size_t tried) {
    return runs == tried ? std::to_string(runs) : fmt::format("{} of {}", runs, tried);
}

}  // namespace

Figures median_of(const std::vector<Figures>& runs) {
    Figures m;
    m.tried = runs.size();
    // Taken over all runs, failed ones too, and set before the early return below: a result
    // without a single measured run still has to tell its table row how long the clients were
    // waited for.
    m.ramp_limit_s = longest_ramp_limit(runs);
    auto ok = measured(runs);
    m.runs = ok.size();
    // Covers an empty `runs` as well as one where every run failed. From here on there is at least
    // one measured run, as median() and ok.front() need.
    if (ok.empty()) return m;
    m.ok = true;
    // Each field gets its own median, so the result can mix figures of several runs and need not
    // equal any one of them.
    m.lag_p50 = median(ok, &Figures::lag_p50);
    m.lag_p99 = median(ok, &Figures::lag_p99);
    m.lag_max = median(ok, &Figures::lag_max);
    m.spread_p99 = median(ok, &Figures::spread_p99);
    m.cpu_percent = median(ok, &Figures::cpu_percent);
    m.peak_rss_mb = median(ok, &Figures::peak_rss_mb);
    m.ramp_s = median(ok, &Figures::ramp_s);
    m.mb_received = median(ok, &Figures::mb_received);
    // `pushes` and `incomplete` are taken together from one run, so that their sum stays a total
    // that really occurred. Runs with 5 + 1 and 4 + 2 give 4 and 2, where separate maxima would
    // give 5 and 2, a total of 7.
    const Figures* most_incomplete = ok.front();
    // Seeded from a real run because the loop takes the minimum: the default of 0 would win every
    // comparison. The maxima below can start from their default 0.
    m.stalled_closed = ok.front()->stalled_closed;
    for (const Figures* run : ok) {
        m.missed = std::max(m.missed, run->missed);
        m.repeated = std::max(m.repeated, run->repeated);
        m.dropped = std::max(m.dropped, run->dropped);
        m.stalled_closed = std::min(m.stalled_closed, run->stalled_closed);
        // The strict comparison keeps the earliest run when several are equally incomplete.
        if (run->incomplete > most_incomplete->incomplete) most_incomplete = run;
    }
    m.pushes = most_incomplete->pushes;
    m.incomplete = most_incomplete->incomplete;
    return m;
}

const char* arrival_name(Arrival arrival) {
    return arrival == Arrival::kEveryone ? "everyone" : "newcomer";
}

const char* reader_name(Reader reader) {
    return reader == Reader::kCpp ? "cpp" : "browser";
}

std::string machine_line() {
    // Zeroed so that release and machine read as empty strings if uname fills in nothing.
    utsname u{};
    uname(&u);
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    // If the file cannot be opened the loop ends at once and "unknown CPU" stays. The model is
    // listed once per logical processor, so the first match is enough.
    for (std::string line; std::getline(info, line);) {
        if (line.starts_with("model name")) {
            // Skips the colon and the space after it: "model name : X" leaves "X".
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Zeros remain for any average that getloadavg does not deliver.
    double load[3] = {};
    getloadavg(load, 3);
    return fmt::format("{} cores of {}, Linux {} ({}), load average {:.2f} {:.2f} {:.2f}",
                       std::thread::hardware_concurrency(), cpu, u.release, u.machine, load[0],
                       load[1], load[2]);
}

// The machine is queried on each call, so the load average printed is that of the moment the head
// is made. One repeat reads "1 run", three read "3 runs".
std::string report_head(int seconds, int repeats, size_t radar_bytes) {
    return fmt::format(
        "Machine: {}\nWindow: {} s per run; each figure the median of {} run{}; radar PNG {} "
        "bytes.\nRatios are tarny-server / peer (below 1: tarny-server is better).\n",
        machine_line(), seconds, repeats, repeats == 1 ? "" : "s", radar_bytes);
}

// Twelve columns, so each row needs thirteen bars. Adding a column here means changing the
// separator line, both formats in figures_row and the one in ratio_row as well.
std::string table_columns() {
    return "| server | reader | clients | lag p50 ms | lag p99 ms | lag max ms | missed / repeated "
           "s | spread p99 ms (pushes) | CPU % | peak RSS MB | ramp s | runs |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
}

std::string figures_row(const std::string& who, const std::string& reader,
                        const std::string& scenario, const Figures& f) {
    // The message takes the lag p50 cell and seven blank cells follow, so that the run count still
    // lands in the last of the twelve columns.
    if (!f.ok) {
        return fmt::format("| {} | {} | {} | {} | | | | | | | | {} |\n", who, reader, scenario,
                           failed_cell(f.ramp_limit_s), runs_cell(f.runs, f.tried));
    }
    // `pushes` counts only the complete ones, so the total is the sum with `incomplete`: 5 and 1
    // print as "(5 of 6)".
    return fmt::format(
        "| {} | {} | {} | {:.2f} | {:.2f} | {:.1f} | {} / {} | {:.0f} ({} of {}) | "
        "{:.1f} | {:.1f} | {:.1f} | {} |\n",
        who, reader, scenario, f.lag_p50, f.lag_p99, f.lag_max, f.missed, f.repeated, f.spread_p99,
        f.pushes, f.pushes + f.incomplete, f.cpu_percent, f.peak_rss_mb, f.ramp_s,
        runs_cell(f.runs, f.tried));
}

std::string ratio_row(const std::string& reader, const std::string& scenario, const Figures& tarny,
                      const PeerFigures& peer) {
    const Figures& p = peer.figures;
    // An empty string adds no line when the caller appends it to a table; the zeros of a failed
    // record would otherwise show as "-" or "0.00".
    if (!tarny.ok || !p.ok) return "";
    // Missed and repeated seconds are added up into one ratio, "=" when neither side has any. The
    // last cell is blank because run counts have no ratio.
    return fmt::format("| ratio {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | |\n",
                       peer.name, reader, scenario, ratio(tarny.lag_p50, p.lag_p50),
                       ratio(tarny.lag_p99, p.lag_p99), ratio(tarny.lag_max, p.lag_max),
                       ratio(static_cast<double>(tarny.missed + tarny.repeated),
                             static_cast<double>(p.missed + p.repeated)),
                       ratio(tarny.spread_p99, p.spread_p99),
                       ratio(tarny.cpu_percent, p.cpu_percent),
                       ratio(tarny.peak_rss_mb, p.peak_rss_mb), ratio(tarny.ramp_s, p.ramp_s));
}

bool is_target(Arrival arrival) {
    return arrival == Arrival::kNewcomer;
}

std::vector<std::string> missed_targets(Reader reader, int clients, int stall, const Figures& tarny,
                                        const std::vector<PeerFigures>& peers) {
    std::vector<std::string> misses;
    // The text is built before the condition is looked at, even for a check that holds, so its
    // arguments must be valid in both cases. Misses come out in the order of the checks: runs,
    // fixed limits, then peer by peer.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) misses.push_back(what);
    };
    // Must come first: the figures of a failed record are zeros, which would pass every upper
    // limit below.
    if (!tarny.ok) return {"run failed"};
    check(tarny.runs == tarny.tried,
          fmt::format("{} of {} runs failed", tarny.tried - tarny.runs, tarny.tried));
    const bool cpp = reader == Reader::kCpp;
    // The allowed p99 depends on the crowd: none is set below 100 clients, 2 ms from 100 up, 10 ms
    // from 1000 up.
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
        // Without any push `incomplete` would be 0 as well, so a positive count is demanded too;
        // otherwise a run that saw no push would pass.
        check(tarny.incomplete == 0 && tarny.pushes > 0,
              fmt::format("{} pushes did not reach every client", tarny.incomplete));
        // The browser-like reader parses 1000 radar messages one after the other, seconds of
        // its own work whichever server sent them.
        if (cpp) {
            check(tarny.spread_p99 <= 1000,
                  fmt::format("spread p99 {:.0f} ms > 1000 ms", tarny.spread_p99));
        }
        check(tarny.cpu_percent <= 25, fmt::format("CPU {:.1f} % > 25 %", tarny.cpu_percent));
        check(tarny.peak_rss_mb <= 40,
              fmt::format("peak RSS {:.1f} MB > 40 MB", tarny.peak_rss_mb));
    }
    if (cpp && stall > 0) {
        check(tarny.stalled_closed == static_cast<size_t>(stall),
              fmt::format("{} of {} stalled clients closed", tarny.stalled_closed, stall));
    }
    for (const auto& [name, peer] : peers) {
        if (!peer.ok) continue;
        // At most `most` times the peer's figure (a peer figure of 0 allows only 0).
        auto within = [&](double ours, double theirs, double most, const char* what) {
            // Compared as a product so that a peer figure of 0 needs no division: 0 passes and
            // 0.01 does not. Ours 0.51 against 1 with `most` 0.5 fails as 0.51 > 0.5. The quotient
            // is only formatted when theirs is positive.
            check(ours <= theirs * most,
                  theirs > 0
                      ? fmt::format("{} {:.2f} × {}'s > {:.1f} ×", what, ours / theirs, name, most)
                      : fmt::format("{} not better than {}'s 0", what, name));
        };
        // The three groups exclude each other and stalled clients come first: 1000 browser-like
        // readers with 10 stalled are held to these ratios, and their ramp is not compared.
        if (stall > 0) {
            within(tarny.lag_p50, peer.lag_p50, 0.5, "lag p50");
            within(tarny.lag_p99, peer.lag_p99, 0.7, "lag p99");
            within(tarny.lag_max, peer.lag_max, 1.0, "lag max");
            within(tarny.spread_p99, peer.spread_p99, 1.0, "spread p99");
            within(tarny.cpu_percent, peer.cpu_percent, 0.6, "CPU");
            within(tarny.peak_rss_mb, peer.peak_rss_mb, 0.5, "peak RSS");
        } else if (!cpp && clients >= 1000) {
            // An equal ramp passes. The message gives both times in seconds instead of a ratio,
            // ours first.
            check(tarny.ramp_s <= peer.ramp_s,
                  fmt::format("every browser connected after {:.1f} s, with {} after {:.1f} s",
                              tarny.ramp_s, name, peer.ramp_s));
            within(tarny.peak_rss_mb, peer.peak_rss_mb, 0.5, "peak RSS");
        } else {
            within(tarny.lag_p99, peer.lag_p99, 1.0, "lag p99");
            within(tarny.lag_max, peer.lag_max, 1.0, "lag max");
            if (clients > 1) within(tarny.spread_p99, peer.spread_p99, 1.0, "spread p99");
            within(tarny.cpu_percent, peer.cpu_percent, 1.0, "CPU");
            within(tarny.peak_rss_mb, peer.peak_rss_mb, 1.0, "peak RSS");
        }
    }
    return misses;
}

// Two passes, so that a failed run outranks a lost second wherever it stands in the list: a run
// with a repeated second followed by a failed one gives 1, not 3. `any_run_failed` lets the caller
// report failures of runs outside `tarny_runs`.
int exit_status(const std::vector<Figures>& tarny_runs, bool any_run_failed) {
    if (any_run_failed) return 1;
    for (const Figures& f : tarny_runs)
        if (!f.ok) return 1;
    for (const Figures& f : tarny_runs)
        if (f.missed > 0 || f.repeated > 0) return 3;
    return 0;
}

StormFigures median_of(const std::vector<StormFigures>& storms) {
    StormFigures m;
    m.tried = storms.size();
    // Read from the first storm whether it measured or not, so that the row of a failed scenario
    // still shows its number of browsers.
    if (!storms.empty()) m.clients = storms.front().clients;
    m.ramp_limit_s = longest_ramp_limit(storms);
    auto ok = measured(storms);
    m.runs = ok.size();
    if (ok.empty()) return m;
    m.ok = true;
    // Seeded from a measured storm, as a minimum that started at the default 0 would stay there.
    // Storms with 100, 97 and 100 back give 97.
    m.restored = ok.front()->restored;
    for (const StormFigures* storm : ok)
        m.restored = std::min(m.restored, storm->restored);
    m.restore_p50_s = median(ok, &StormFigures::restore_p50_s);
    m.restore_max_s = median(ok, &StormFigures::restore_max_s);
    m.cpu_percent = median(ok, &StormFigures::cpu_percent);
    m.peak_rss_mb = median(ok, &StormFigures::peak_rss_mb);
    return m;
}

// Eight columns; both formats in storm_row and the one in storm_ratio_row have to fill the same
// eight cells.
std::string storm_columns() {
    return "| server | browsers | back with full state | full state again p50 s | max s | "
           "CPU % over the minute | peak RSS MB | runs |\n|---|---|---|---|---|---|---|---|\n";
}

std::string storm_row(const std::string& who, const StormFigures& f) {
    if (!f.ok) {
        // The message stands in the third cell, followed by four blanks and the run count.
        return fmt::format("| {} | {} | {} | | | | | {} |\n", who, f.clients,
                           failed_cell(f.ramp_limit_s), runs_cell(f.runs, f.tried));
    }
    return fmt::format("| {} | {} | {} | {:.2f} | {:.2f} | {:.1f} | {:.1f} | {} |\n", who,
                       f.clients, f.restored, f.restore_p50_s, f.restore_max_s, f.cpu_percent,
                       f.peak_rss_mb, runs_cell(f.runs, f.tried));
}

// The browser count is tarny's own, and the cell for browsers back is blank because no ratio is
// made of it.
std::string storm_ratio_row(const StormFigures& tarny, const PeerStorm& peer) {
    const StormFigures& p = peer.figures;
    if (!tarny.ok || !p.ok) return "";
    return fmt::format(
        "| ratio {} | {} | | {} | {} | {} | {} | |\n", peer.name, tarny.clients,
        ratio(tarny.restore_p50_s, p.restore_p50_s), ratio(tarny.restore_max_s, p.restore_max_s),
        ratio(tarny.cpu_percent, p.cpu_percent), ratio(tarny.peak_rss_mb, p.peak_rss_mb));
}

std::vector<std::string> missed_storm_targets(const StormFigures& tarny,
                                              const std::vector<PeerStorm>& peers) {
    if (!tarny.ok) return {"run failed"};
    std::vector<std::string> misses;
    if (tarny.runs < tarny.tried) {
        misses.push_back(
            fmt::format("{} of {} runs failed", tarny.tried - tarny.runs, tarny.tried));
    }
    // The comparison also guards the unsigned subtraction in the message: 98 of 100 back reports
    // 2, while more restored than clients would wrap around.
    if (tarny.restored < tarny.clients) {
        misses.push_back(fmt::format("{} of {} browsers never got the full state back",
                                     tarny.clients - tarny.restored, tarny.clients));
    }
    for (const auto& [name, peer] : peers) {
        if (!peer.ok) continue;
        // A peer that did not bring everybody back sets no time to beat.
        if (peer.restored == peer.clients && tarny.restore_max_s > peer.restore_max_s) {
            misses.push_back(fmt::format("full state everywhere after {:.2f} s, with {} {:.2f} s",
                                         tarny.restore_max_s, name, peer.restore_max_s));
        }
        // Applies to each peer that measured, even one that was ruled out as a time to beat above.
        // 21 MB against 40 fails, as 21 > 20, while exactly 20 passes.
        if (tarny.peak_rss_mb > 0.5 * peer.peak_rss_mb) {
            misses.push_back(fmt::format("peak RSS {:.2f} × {}'s > 0.5 ×",
                                         tarny.peak_rss_mb / peer.peak_rss_mb, name));
        }
    }
    return misses;
}

// For a scenario that is no target the misses are ignored, even when there are some.
std::string verdict(bool target, const std::vector<std::string>& misses) {
    if (!target) return "measured, not a target";
    if (misses.empty()) return "every target met";
    return fmt::format("MISSED: {}", fmt::join(misses, "; "));
}

}  // namespace bench
