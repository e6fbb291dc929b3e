// Start-up: the command line, the platform facts and the configuration file.
#pragma once

#include "store/start_up_values.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarny {

// ---- command line ----

struct CommandLine {
    std::string port = "8084";
    std::string config_path = "/etc/tarny-server/system-config.json";
    bool show_version = false;
};

struct CommandLineResult {
    enum Outcome { kRun, kHelp, kError } outcome = kRun;
    CommandLine options;
    std::string error;  // for kError: the parser's error line, without line end
};

// Options take one or two dashes and a value after "=" or as the next argument; parsing
// stops at the first argument that is not an option, or after "--".
CommandLineResult parse_command_line(const std::vector<std::string>& args);
std::string usage_text(std::string_view program);

// ---- platform facts ----

// The version string compiled in from the VERSION file, white space trimmed.
std::string_view build_version();

struct DistroResult {
    std::optional<std::string> id;  // empty optional: error (see `error`)
    std::string error;
};
DistroResult detectLinuxDistro(const std::string& os_release_path = "/etc/os-release");

// ---- configuration file ----

struct Config {
    std::string external_data_method;
    std::string external_data_url;
    std::vector<weather_point> weather_points;
};

struct ConfigResult {
    Config config;
    std::string error;  // the fatal message; empty when the file was valid
    bool ok() const { return error.empty(); }
};

// Validates the file's content, printing the start-up lines through `print` as each part is
// accepted (so the lines of the points before a bad one are printed before the error).
ConfigResult parse_config(std::string_view content, const std::function<void(std::string)>& print);

// Reads the whole file; on failure the message names the operation, the path and the reason.
std::optional<std::string> read_whole_file(const std::string& path, std::string& error);

}  // namespace tarny
