#include "startup/config_file.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tarny {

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
