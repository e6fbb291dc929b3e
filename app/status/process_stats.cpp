/*
 * Collects the process's CPU time, memory and descriptor figures, leaving a figure empty when it
 * cannot be obtained. read_process_stats passes the text of /proc/self/stat to parse_proc_stat,
 * which splits it after the command name and converts fields by fixed position. The descriptor
 * count and limit come from elsewhere and are added afterwards, so they do not depend on that text
 * being readable.
 */
#include "status/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarny {
namespace {

// Fields of /proc/<pid>/stat counted from the one after the command name, which is in
// parentheses and may itself hold spaces and parentheses: the state is field 0 here.
constexpr std::size_t kUserTicks = 11;
constexpr std::size_t kSystemTicks = 12;
constexpr std::size_t kVirtualBytes = 20;
// This is the highest index used, so parse_proc_stat checks the field count against it alone.
constexpr std::size_t kResidentPages = 21;

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit 64 bits: "2x0", "-1", an empty field and an
    // overflowing number all give nothing.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields_after_command(std::string_view stat) {
    std::vector<std::string_view> fields;
    // Searching from the end copes with parentheses in the name: "4242 (tarny (x) y) S 1" leaves "
    // S 1".
    const std::size_t command_end = stat.rfind(')');
    if (command_end == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(command_end + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last field may have no separator after it; npos is then cut to the remaining length.
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

std::optional<std::uint64_t> count_open_fds() {
    std::error_code ec;
    std::uint64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    // A failed open or increment also ends the loop, so a partial count is discarded here.
    if (ec) return std::nullopt;
    return count;
}

}  // namespace

ProcessStats parse_proc_stat(std::string_view stat, long ticks_per_second, long page_size) {
    ProcessStats stats;
    const std::vector<std::string_view> fields = fields_after_command(stat);
    if (fields.size() <= kResidentPages) return stats;
    const auto user = number(fields[kUserTicks]);
    const auto system = number(fields[kSystemTicks]);
    if (user && system && ticks_per_second > 0) {
        // 250 + 50 ticks at 100 per second give 3.0 seconds.
        stats.cpu_seconds = static_cast<double>(*user + *system) / ticks_per_second;
    }
    stats.virtual_bytes = number(fields[kVirtualBytes]);
    if (const auto pages = number(fields[kResidentPages]); pages && page_size > 0) {
        stats.resident_bytes = *pages * static_cast<std::uint64_t>(page_size);
    }
    return stats;
}

ProcessStats read_process_stats() {
    std::ifstream file("/proc/self/stat");
    // Read to the end of the stream, because files under /proc do not report a usable size. A file
    // that did not open gives empty text, and so empty figures.
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    ProcessStats stats = parse_proc_stat(stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
    stats.open_fds = count_open_fds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        stats.max_fds = limit.rlim_cur;
    }
    return stats;
}

}  // namespace tarny
