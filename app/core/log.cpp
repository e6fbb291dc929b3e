/*
 * Sends log text straight to standard output or standard error. Both streams share one mutex and
 * one closed flag in write_all; log_std adds the timestamp and a missing line end, and fatal ends
 * the process after its line.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tarny {
namespace {

// Held for each write, so that once the output is closed no line can follow.
std::mutex output_mutex;
bool output_closed = false;

void write_all(int fd, std::string_view text) {
    std::lock_guard lock(output_mutex);
    if (output_closed) return;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same text is tried
            // again.
            if (errno == EINTR) continue;
            return;  // nowhere left to report a broken log stream
        }
        // write() may accept only part of the text. The rest follows while the lock is still held,
        // so no other thread's line gets in between.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void log_out(std::string_view line) {
    write_all(STDOUT_FILENO, line);
}
void log_err(std::string_view line) {
    write_all(STDERR_FILENO, line);
}

void close_log_output() {
    // Waits for a line in progress; write_all sees the flag under the same lock.
    std::lock_guard lock(output_mutex);
    output_closed = true;
}

std::string local_timestamp_prefix(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

void log_std(std::string_view message) {
    std::string line = local_timestamp_prefix(std::chrono::system_clock::now());
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    log_err(line);
}

void fatal(std::string_view message) {
    log_std(message);
    std::_Exit(1);
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, as bytes from 0x80 up would otherwise be negative where char is signed and be
    // escaped as control characters.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tarny
