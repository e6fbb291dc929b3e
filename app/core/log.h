// Log lines: each is written whole with one write() so lines of different threads never mix,
// and nothing is buffered, so journald or `docker logs` see a line the moment it is written.
//
// The log texts are a fixed format: people and tools read them, so the lines, down to their
// blanks, and the routine names they quote as labels ("f_http_get_accuracy()") must not
// change, even when the code around them is renamed.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tarny {

// Writes `line` to standard output as it stands (the caller supplies the line end).
void log_out(std::string_view line);
// Writes `line` to standard error as it stands.
void log_err(std::string_view line);

// After the goodbye line the process ends without further output: threads that are still
// finishing (a collector run cut short, a connection being closed) write nothing from now on.
void close_log_output();

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    log_out(fmt::format(format, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " in the process's local time zone: the prefix of the standard logger.
std::string local_timestamp_prefix(std::chrono::system_clock::time_point when);

// The standard logger: one line on standard error, local date and time before the message.
void log_std(std::string_view message);

// A fatal start-up failure: the standard logger's line, then exit status 1 without clean-up.
[[noreturn]] void fatal(std::string_view message);

// Writes control characters, DEL and backslashes of `text` as escapes, so outside input
// placed in a log line can never start a line of its own.
std::string escape_for_log(std::string_view text);

}  // namespace tarny
