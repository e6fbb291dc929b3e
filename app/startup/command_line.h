// The command line: the port, the configuration file and the version switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarny {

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

// The option listing printed for -h and after a command-line error.
std::string usage_text(std::string_view program);

}  // namespace tarny
