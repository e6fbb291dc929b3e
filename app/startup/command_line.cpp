#include "startup/command_line.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace tarny {

namespace {

struct Option {
    std::string_view name;
    bool is_switch;
};
constexpr Option kOptions[] = {{"c", false}, {"p", false}, {"v", true}};

std::optional<bool> parse_truth_value(std::string_view v) {
    static const std::map<std::string_view, bool> values = {
        {"1", true},    {"t", true},      {"T", true},      {"true", true},
        {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
    auto it = values.find(v);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

}  // namespace

CommandLineResult parse_command_line(const std::vector<std::string>& args) {
    CommandLineResult result;
    auto fail = [&](std::string message) {
        result.outcome = CommandLineResult::kError;
        result.error = std::move(message);
        return result;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing stops
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string_view body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return fail(fmt::format("bad flag syntax: {}", arg));
        }
        std::string_view name = body;
        std::optional<std::string_view> value;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const Option* option = nullptr;
        for (const auto& o : kOptions) {
            if (o.name == name) option = &o;
        }
        if (option == nullptr) {
            if (name == "h" || name == "help") {
                result.outcome = CommandLineResult::kHelp;
                return result;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
        if (option->is_switch) {
            bool on = true;
            if (value) {
                auto parsed = parse_truth_value(*value);
                if (!parsed) {
                    return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                                            *value, name));
                }
                on = *parsed;
            }
            result.options.show_version = on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            value = args[++i];
        }
        (name == "p" ? result.options.port : result.options.config_path) = std::string(*value);
    }
    return result;
}

std::string usage_text(std::string_view program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -c string\n"
        "    \tthe location of the config file (default \"/etc/tarny-server/system-config.json\")\n"
        "  -p string\n"
        "    \tport to serve on (default \"8084\")\n"
        "  -v\tshow the version string of this build\n",
        program);
}

}  // namespace tarny
