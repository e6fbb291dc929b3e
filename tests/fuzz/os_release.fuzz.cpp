// The os-release reader against a plain reading of the same rules: the first line that
// begins with "ID=" decides, double quotes trimmed at both ends; a line of 65 536 bytes or
// more (its line feed not counted) before it is an error, as is a file without one.
#include "fuzz_check.h"
#include "startup/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using namespace tarny;

namespace {

std::optional<std::string> expected_id(std::string_view content) {
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (line.size() >= 65536) return std::nullopt;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("ID=")) {
            line.remove_prefix(3);
            while (line.starts_with('"'))
                line.remove_prefix(1);
            while (line.ends_with('"'))
                line.remove_suffix(1);
            return std::string(line);
        }
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return std::nullopt;
}

int memory_file = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (memory_file < 0) memory_file = memfd_create("os-release", 0);
    FUZZ_CHECK(memory_file >= 0);
    FUZZ_CHECK(ftruncate(memory_file, 0) == 0);
    FUZZ_CHECK(pwrite(memory_file, data, size, 0) == static_cast<ssize_t>(size));

    DistroResult result = detectLinuxDistro("/proc/self/fd/" + std::to_string(memory_file));
    std::string_view content(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> expected = expected_id(content);
    FUZZ_CHECK(result.id == expected);
    if (!result.id) FUZZ_CHECK(!result.error.empty());
    return 0;
}
