#include "push/messages.h"

#include "core/json_writer.h"

#include <fmt/format.h>

#include <ctime>

namespace tarny {

std::string make_time_message(std::chrono::system_clock::time_point instant) {
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
    std::tm local{};
    localtime_r(&secs, &local);
    if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0) {
        return fmt::format(R"({{"time":{},"date":{}}})", secs, secs);
    }
    return fmt::format(R"({{"time":{}}})", secs);
}

std::string make_weather_message(std::string_view slug, std::string_view text) {
    return fmt::format(R"({{"{}":{}}})", json_escaped(slug), text);
}

std::string make_accuracy_message(std::string_view accuracy) {
    return fmt::format(R"({{"accuracy":{}}})", accuracy);
}

std::string make_text_message(std::string_view name, std::string_view value) {
    return fmt::format(R"({{"{}":"{}"}})", name, json_escaped(value));
}

std::string make_radar_message(std::string_view data_uri) {
    std::string message;
    message.reserve(data_uri.size() + 20);
    message += R"({"buienradar":)";
    append_json_string(message, data_uri, JsonEscape::kMinimal);
    message += "}";
    return message;
}

}  // namespace tarny
