// The benchmark's table: a row of figures per server and scenario (the median of repeated
// runs), the ratio of tarny-server's figures to each peer's, and the targets tarny-server must
// meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What one run of the load client against one server measured, or the median of several.
struct Figures {
    bool ok = false;
    double lag_p50 = 0, lag_p99 = 0, lag_max = 0;
    int64_t missed = 0, repeated = 0;
    double spread_p99 = 0;
    size_t pushes = 0, incomplete = 0;
    double cpu_percent = 0;
    double peak_rss_mb = 0;
    double ramp_s = 0;
    double ramp_limit_s = 0;  // set when the clients were still connecting after this long
    size_t dropped = 0, stalled_closed = 0;
    double mb_received = 0;
    size_t runs = 0, tried = 0;  // runs that measured, of those tried
};

// Each figure's median over the runs that measured (of an even count, the mean of the middle
// two); a lost second, a dropped reader, a push that missed a client and a stalled client left
// open are no noise, so of those the worst run's. Not ok when no run measured.
Figures median_of(const std::vector<Figures>& runs);

// Who gets the full state when a browser arrives: tarny-server's TARNY_NEW_CONNECTION_PUSH and
// the peers' --arrival.
enum class Arrival { kEveryone, kNewcomer };
const char* arrival_name(Arrival arrival);

// Which load client read: tarny-load, reading each socket as fast as the kernel delivers, or
// the browser-like one, one Node.js event loop parsing every message.
enum class Reader { kCpp, kBrowser };
const char* reader_name(Reader reader);

// A peer's figures of the same scenario, by the peer's name ("node", "go").
struct PeerFigures {
    std::string name;
    Figures figures;
};

// The machine, its cores and its load, for the line above the tables.
std::string machine_line();

// The head of the whole report: the machine, the window, the runs per figure, the image size.
std::string report_head(int seconds, int repeats, size_t radar_bytes);

// A table's column names.
std::string table_columns();

// One row of figures; "run failed" when no run measured.
std::string figures_row(const std::string& who, const std::string& reader,
                        const std::string& scenario, const Figures& f);

// tarny-server's figures over a peer's, as the row "ratio <peer>"; empty when either failed.
std::string ratio_row(const std::string& reader, const std::string& scenario, const Figures& tarny,
                      const PeerFigures& peer);

// Whether the figures of a mode's runs and storms are targets: only where a newcomer alone gets
// the full state. Between arrivals both modes do the same work; in `everyone` mode every
// broadcast during a ramp of 1000 browser-like readers asks the one Node.js process that reads
// every socket to parse 1000 radar messages, which keeps it from finishing the ramp with any
// server. The default mode's runs are measured once, for what its arrivals cost.
bool is_target(Arrival arrival);

// What tarny-server missed of its targets at `clients` clients, `stall` of them stalled, read
// by `reader`, against each peer; empty when every target is met. The absolute lag and spread
// limits and the closing of stalled clients apply to tarny-load's figures; with stalled
// clients, with either reader, each peer's figure bounds tarny-server's (lag p50 0.5 ×, p99
// 0.7 ×, max 1.0 ×, spread 1.0 ×, CPU 0.6 ×, peak RSS 0.5 ×); with 1000 or more browser-like
// readers, every browser connected no later than with each peer, at 0.5 × its peak RSS;
// otherwise every figure at most the peer's. A missed ratio names the peer.
std::vector<std::string> missed_targets(Reader reader, int clients, int stall, const Figures& tarny,
                                        const std::vector<PeerFigures>& peers);

// The benchmark's exit status: 1 when a run measured nothing, 3 when tarny-server missed or
// repeated a second for a reading client, 0 otherwise; every other missed target is only
// printed. `tarny_runs` are the single runs (not medians) whose figures are targets.
int exit_status(const std::vector<Figures>& tarny_runs, bool any_run_failed);

// A restart storm: N browser-like clients that reconnect every 3 s, the server killed and
// started again; the figures of the started one, or the median of several storms.
struct StormFigures {
    bool ok = false;
    size_t clients = 0, restored = 0;
    double restore_p50_s = 0, restore_max_s = 0;
    double cpu_percent = 0;   // over the minute after the restart
    double peak_rss_mb = 0;   // the started server's peak, within that minute
    double ramp_limit_s = 0;  // set when the browsers were still attaching after this long
    size_t runs = 0, tried = 0;
};

// The median of each figure over the storms that measured; of the browsers back, the fewest.
StormFigures median_of(const std::vector<StormFigures>& storms);

struct PeerStorm {
    std::string name;
    StormFigures figures;
};

std::string storm_columns();
std::string storm_row(const std::string& who, const StormFigures& f);
std::string storm_ratio_row(const StormFigures& tarny, const PeerStorm& peer);
// Every browser back, no later than with each peer that brought every one back, at most at
// half each peer's peak RSS.
std::vector<std::string> missed_storm_targets(const StormFigures& tarny,
                                              const std::vector<PeerStorm>& peers);

// "every target met", "MISSED: a; b", or "measured, not a target".
std::string verdict(bool target, const std::vector<std::string>& misses);

}  // namespace bench
