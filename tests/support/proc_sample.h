// CPU time and memory of a running process, read from /proc: the benchmark samples its
// servers with it, the soak watches the real executable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarny::test {

struct ProcSample {
    double cpu_seconds = 0;  // user + system time so far
    long rss_kb = 0;         // resident set now (VmRSS)
    long peak_rss_kb = 0;    // highest resident set in the process's life (VmHWM)
};

// User plus system time, in seconds, from the text of /proc/<pid>/stat; the command name in
// parentheses may itself hold blanks and parentheses.
std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second);
// The value in kB of a "Name:   1234 kB" line of /proc/<pid>/status.
std::optional<long> parse_status_kb(std::string_view status, std::string_view name);

// Reads <proc_root>/<pid>/stat and status; nothing when the process is gone.
std::optional<ProcSample> read_proc_sample(pid_t pid, const std::string& proc_root = "/proc");

// How many descriptors process `pid` has open; 0 when it is gone.
std::size_t open_descriptors(pid_t pid, const std::string& proc_root = "/proc");

// CPU use between two samples taken `wall_seconds` apart, in percent of one core.
double cpu_percent(const ProcSample& before, const ProcSample& after, double wall_seconds);

}  // namespace tarny::test
