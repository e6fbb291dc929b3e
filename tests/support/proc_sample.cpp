/*
 * Turns the text of a process's stat and status files into CPU seconds and memory sizes, and
 * counts its open descriptors. read_proc_sample loads both files whole and hands the text to two
 * parsers that touch no files themselves. Both parsers take a line apart with next_field, which
 * eats one blank-separated word at a time from a view, and with to_number, which accepts a word
 * only if all of it is a number. A failure at any stage becomes an empty optional, so a caller
 * gets a complete sample or none.
 */
#include "support/proc_sample.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarny::test {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copied up to the end of the stream, since files under /proc report a size of zero.
    text << in.rdbuf();
    return text.str();
}

std::string_view next_field(std::string_view& rest) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    // The blank after the field stays in `rest`; the next call skips it.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

std::optional<long long> to_number(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit: "2x0" parses as 2 with `end`
    // short of the text's end, and is refused here.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> parse_stat_cpu_seconds(std::string_view stat, long ticks_per_second) {
    // Fields after the command: state (3), ppid, pgrp, session, tty_nr, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, utime (14), stime (15).
    size_t close = stat.rfind(')');
    // sysconf reports failure as -1, so this also keeps a missing tick rate from becoming the
    // divisor below.
    if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        std::string_view value = next_field(rest);
        if (value.empty()) return std::nullopt;
        if (field == 14 || field == 15) {
            auto number = to_number(value);
            if (!number) return std::nullopt;
            (field == 14 ? utime : stime) = *number;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(ticks_per_second);
}

std::optional<long> parse_status_kb(std::string_view status, std::string_view name) {
    size_t line_start = 0;
    while (line_start < status.size()) {
        size_t line_end = status.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = status.size();
        std::string_view line = status.substr(line_start, line_end - line_start);
        // Moved on before the `continue` below, so that a line is looked at once; after a last
        // line without a newline this lies past the end and stops the loop.
        line_start = line_end + 1;
        // The size test keeps the index for the colon inside the line.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
            continue;
        }
        std::string_view rest = line.substr(name.size() + 1);
        std::string_view value = next_field(rest);
        std::string_view unit = next_field(rest);
        auto number = to_number(value);
        if (!number || unit != "kB") return std::nullopt;
        return static_cast<long>(*number);
    }
    return std::nullopt;
}

std::optional<ProcSample> read_proc_sample(pid_t pid, const std::string& proc_root) {
    std::string dir = proc_root + "/" + std::to_string(pid);
    auto stat = read_file(dir + "/stat");
    auto status = read_file(dir + "/status");
    if (!stat || !status) return std::nullopt;
    auto cpu = parse_stat_cpu_seconds(*stat, sysconf(_SC_CLK_TCK));
    auto rss = parse_status_kb(*status, "VmRSS");
    auto hwm = parse_status_kb(*status, "VmHWM");
    // A zombie still has both files but no Vm lines, so it gives no sample either.
    if (!cpu || !rss || !hwm) return std::nullopt;
    return ProcSample{*cpu, *rss, *hwm};
}

std::size_t open_descriptors(pid_t pid, const std::string& proc_root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_root + "/" + std::to_string(pid) + "/fd", ec);
    if (ec) return 0;
    return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

double cpu_percent(const ProcSample& before, const ProcSample& after, double wall_seconds) {
    if (wall_seconds <= 0) return 0;
    return (after.cpu_seconds - before.cpu_seconds) / wall_seconds * 100.0;
}

}  // namespace tarny::test
