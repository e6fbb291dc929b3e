#include "config.h"

#include "version_raw.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace tarny {

// ---- command line ----

namespace {

struct OptionSpec {
    std::string_view name;
    bool is_switch;
};
constexpr OptionSpec kOptions[] = {{"c", false}, {"p", false}, {"v", true}};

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
        const OptionSpec* option = nullptr;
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

// ---- platform facts ----

std::string_view build_version() {
    std::string_view v = version_raw;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t first = v.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    size_t last = v.find_last_not_of(kSpace);
    return v.substr(first, last - first + 1);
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
        if (!terminated) {
            if (std::ferror(file.get())) return {std::nullopt, "read error"};
            at_end = true;
            if (line.empty()) break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("ID=", 0) == 0) {
            std::string_view id = std::string_view(line).substr(3);
            while (!id.empty() && id.front() == '"')
                id.remove_prefix(1);
            while (!id.empty() && id.back() == '"')
                id.remove_suffix(1);
            return {std::string(id), {}};
        }
    }
    return {std::nullopt, "ID not found in /etc/os-release"};
}

// ---- configuration file ----

namespace {

std::string key_error(std::string_view member) {
    return fmt::format("Error reading key: system-config.json {{{}}} !", member);
}

const char* json_kind_name(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::object:
            return "an object";
        default:
            return "a number";
    }
}

// The string member `name` of `object`, or nothing when absent or of another type.
const boost::json::string* string_member(const boost::json::object& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return nullptr;
    return it->value().if_string();
}

}  // namespace

ConfigResult parse_config(std::string_view content, const std::function<void(std::string)>& print) {
    ConfigResult result;
    boost::system::error_code ec;
    // Where a member name occurs twice the last one counts, as readers of JSON objects expect.
    boost::json::parse_options options;
    boost::json::value document = boost::json::parse(content, ec, {}, options);
    if (ec) {
        result.error = ec.message();
        return result;
    }
    boost::json::object empty;
    const boost::json::object* top = &empty;  // a bare null reads as an object without members
    if (document.is_object()) {
        top = &document.get_object();
    } else if (!document.is_null()) {
        result.error =
            fmt::format("the configuration is {}, not a JSON object", json_kind_name(document));
        return result;
    }

    const auto* method = string_member(*top, "external_data_method");
    if (method == nullptr) {
        result.error = key_error("external_data_method");
        return result;
    }
    if (*method != "direct" && *method != "indirect") {
        result.error =
            "Error invalid key (not: direct|indirect): system-config.json {external_data_method} !";
        return result;
    }
    result.config.external_data_method = std::string(*method);

    const auto* url = string_member(*top, "external_data_url");
    if (url == nullptr) {
        result.error = key_error("external_data_url");
        return result;
    }
    result.config.external_data_url = std::string(*url);
    print(fmt::format("# external_data_method={} external_data_url={} \n",
                      result.config.external_data_method, result.config.external_data_url));

    auto points_it = top->find("weather_points");
    if (points_it == top->end() || !points_it->value().is_array()) {
        result.error = key_error("weather_points");
        return result;
    }
    const auto& points = points_it->value().get_array();
    for (size_t i = 0; i < points.size(); ++i) {
        std::string where = fmt::format("weather_points[{}]", i);
        const auto* element = points[i].if_object();
        if (element == nullptr) {
            result.error = key_error(where);
            return result;
        }
        weather_point point;
        auto require = [&](const boost::json::object& object, std::string_view name,
                           std::string_view path, std::string& into) {
            const auto* s = string_member(object, name);
            if (s == nullptr) {
                result.error = key_error(fmt::format("{}.{}", where, path));
                return false;
            }
            into = std::string(*s);
            return true;
        };
        if (!require(*element, "slug", "slug", point.slug)) return result;
        if (!require(*element, "method", "method", point.method)) return result;
        auto position_it = element->find("position");
        if (position_it == element->end() || !position_it->value().is_object()) {
            result.error = key_error(where + ".position");
            return result;
        }
        const auto& position = position_it->value().get_object();
        if (!require(position, "lat", "position.lat", point.position.lat)) return result;
        if (!require(position, "long", "position.long", point.position.lon)) return result;
        if (element->contains("tpid")) {
            point.tpid.emplace();
            if (!require(*element, "tpid", "tpid", *point.tpid)) return result;
        }
        print(fmt::format("# weather_point slug={} method={} tpid={} lat={} long={} \n", point.slug,
                          point.method, point.tpid.value_or(""), point.position.lat,
                          point.position.lon));
        result.config.weather_points.push_back(std::move(point));
    }
    return result;
}

std::optional<std::string> read_whole_file(const std::string& path, std::string& error) {
    auto describe = [&](const char* operation) {
        std::string reason = strerror(errno);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
        error = fmt::format("{} {}: {}", operation, path, reason);
        return std::nullopt;
    };
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return describe("open");
    std::string content;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0)
        content.append(buf, n);
    if (std::ferror(file.get())) return describe("read");
    return content;
}

}  // namespace tarny
