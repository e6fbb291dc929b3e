/*
 * Trims the compiled-in version text, hands on the source revision, and scans an os-release file
 * for the first line that starts with "ID=". The version is a view into version_raw, not a copy.
 * The scan reads byte by byte, returns either an identifier or an error text, and closes the file
 * on each way out through its unique_ptr.
 */
#include "startup/platform.h"

#include "source_revision.h"
#include "version_raw.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tarny {

std::string_view build_version() {
    std::string_view v = version_raw;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t first = v.find_first_not_of(kSpace);
    // For blank text `first` is npos, and substr would throw.
    if (first == std::string_view::npos) return {};
    size_t last = v.find_last_not_of(kSpace);
    // For " 2.2.0\n", first is 1 and last is 5, which gives 5 characters.
    return v.substr(first, last - first + 1);
}

std::string_view source_revision() {
    return kSourceRevision;
}

DistroResult detectLinuxDistro(const std::string& os_release_path) {
    // A line may take at most this many bytes including its line feed.
    constexpr size_t kLineBuffer = 65536;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(os_release_path.c_str(), "rb"),
                                               &std::fclose);
    if (!file) return {std::nullopt, fmt::format("open {}: {}", os_release_path, strerror(errno))};
    std::string line;
    bool at_end = false;
    while (!at_end) {
        line.clear();
        // An int, so that the byte 0xFF stays distinct from EOF.
        int c;
        bool terminated = false;
        while ((c = std::fgetc(file.get())) != EOF) {
            if (c == '\n') {
                terminated = true;
                break;
            }
            line += static_cast<char>(c);
            // An unterminated line that fills the buffer is too long whether or not more follows.
            if (line.size() >= kLineBuffer) return {std::nullopt, "token too long"};
        }
        // EOF stands for both a failed read and the end of the file, and ferror tells them apart.
        // A last line without a line feed is still examined.
        if (!terminated) {
            if (std::ferror(file.get())) return {std::nullopt, "read error"};
            at_end = true;
            if (line.empty()) break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind from position 0 matches only at the line's start, so "VERSION_ID=12" is passed
        // over.
        if (line.rfind("ID=", 0) == 0) {
            std::string_view id = std::string_view(line).substr(3);
            // Strips every double quote at both ends and keeps inner ones; "ID=" yields a present
            // but empty identifier.
            while (!id.empty() && id.front() == '"')
                id.remove_prefix(1);
            while (!id.empty() && id.back() == '"')
                id.remove_suffix(1);
            return {std::string(id), {}};
        }
    }
    return {std::nullopt, "ID not found in /etc/os-release"};
}

}  // namespace tarny
