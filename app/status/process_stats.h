// The process's own figures as Prometheus's client libraries report them: CPU time, memory and
// descriptors, read from /proc/self, which a unit with ProcSubset=pid still shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarny {

// Each figure is empty when it could not be read.
struct ProcessStats {
    std::optional<double> cpu_seconds;  // user and system time together
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> virtual_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;  // the soft limit; empty when there is none
};

// CPU time and memory from the text of /proc/<pid>/stat, given the clock ticks per second and
// the page size; the figures stay empty when the text is not such a line.
ProcessStats parse_proc_stat(std::string_view stat, long ticks_per_second, long page_size);

ProcessStats read_process_stats();

}  // namespace tarny
