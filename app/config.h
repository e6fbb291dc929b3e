// Start-up values: the command line, the platform facts and the configuration file. Each is
// written once on the main thread before any other thread starts and only read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarny {

struct weather_point {
    std::string slug;
    std::string method;  // "tarny": the sensor-data service; anything else: Open-Meteo
    struct {
        std::string lat;
        std::string lon;  // the file's "long"
    } position;
    std::optional<std::string> tpid;
};

extern std::string external_data_method;  // "direct" or "indirect"
extern std::string external_data_url;
extern std::vector<weather_point> global_weather_points;
extern std::string platform_os;
extern std::string platform_arch;
extern std::string platform_version;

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
