// Platform facts: the build version, the build architecture and the Linux distribution.
#pragma once

#include "startup/build_arch.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarny {

// The version string compiled in from the VERSION file, white space trimmed.
std::string_view build_version();

// The commit the build was made from, empty when the build did not know one.
std::string_view source_revision();

// The processor architecture this binary was built for ("amd64", "arm64", "arm", "386", ...).
inline constexpr std::string_view kBuildArch = kBuildArchName;

struct DistroResult {
    std::optional<std::string> id;  // empty optional: error (see `error`)
    std::string error;
};

// Reads the distribution's identifier from the first "ID=" line, double quotes trimmed.
DistroResult detectLinuxDistro(const std::string& os_release_path = "/etc/os-release");

}  // namespace tarny
