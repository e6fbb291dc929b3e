// The benchmark's table: a row of figures per server and scenario, the ratio of tarny-server's
// figures to the peer's, and the targets tarny-server must meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What one run of the load client against one server measured.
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

// The machine, its cores and its load, for the line above the table.
std::string machine_line();

// The table's head: the machine, the window, the image size and the column names.
std::string table_head(int seconds, size_t radar_bytes);

// One row of figures; "run failed" when the run measured nothing.
std::string figures_row(const std::string& who, const std::string& reader,
                        const std::string& scenario, const Figures& f);

// tarny-server's figures over the peer's; empty when either run failed.
std::string ratio_row(const std::string& reader, const std::string& scenario, const Figures& tarny,
                      const Figures& peer);

// Which load client read: tarny-load, reading each socket as fast as the kernel delivers, or
// the browser-like one, one Node.js event loop parsing every message.
enum class Reader { kCpp, kBrowser };
const char* reader_name(Reader reader);

// What tarny-server missed of its targets at `clients` clients, `stall` of them stalled, read
// by `reader`; empty when every target is met. The absolute lag and resource limits apply to
// tarny-load's figures; the ratios to the peer to both readers' (and with stalled clients the
// tighter ratios: lag p50 0.5, p99 0.7, max 1.0, spread 1.0, CPU 0.6, peak RSS 0.5). The
// browser-like reader's stalled clients keep the kernel's receive buffer, so whether they
// were closed within the run is not a target for it.
std::vector<std::string> missed_targets(Reader reader, int clients, int stall, const Figures& tarny,
                                        const Figures& peer);

// The benchmark's exit status: 1 when a run measured nothing, 3 when tarny-server missed or
// repeated a second for a reading client, 0 otherwise; every other missed target is only
// printed.
int exit_status(const std::vector<Figures>& tarny_runs, bool any_run_failed);

// A restart storm: N browser-like clients that reconnect every 3 s, the server killed and
// started again; the figures of the started one.
struct StormFigures {
    bool ok = false;
    size_t clients = 0, restored = 0;
    double restore_p50_s = 0, restore_max_s = 0;
    double cpu_percent = 0;  // over the minute after the restart
    double peak_rss_mb = 0;  // the started server's peak, within that minute
};

std::string storm_head();
std::string storm_row(const std::string& who, const StormFigures& f);
std::string storm_ratio_row(const StormFigures& tarny, const StormFigures& peer);
// Every browser back no later than with the peer, and peak RSS at most half the peer's.
std::vector<std::string> missed_storm_targets(const StormFigures& tarny, const StormFigures& peer);

}  // namespace bench
