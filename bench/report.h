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
std::string figures_row(const std::string& who, const std::string& scenario, const Figures& f);

// tarny-server's figures over the peer's; empty when either run failed.
std::string ratio_row(const std::string& scenario, const Figures& tarny, const Figures& peer);

// What tarny-server missed of its targets at `clients` clients, `stall` of them stalled;
// empty when every target is met.
std::vector<std::string> missed_targets(int clients, int stall, const Figures& tarny,
                                        const Figures& peer);

}  // namespace bench
