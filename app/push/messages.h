// The texts pushed to browsers, one builder per kind. Each is a JSON object of one member
// (the midnight time message has two); a value placed between double quotes is JSON-escaped,
// which leaves every ordinary value byte for byte as it is, and a bare value is placed as it
// stands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarny {

// {"time":N}, or {"time":N,"date":N} when `instant` is 00:00:00 in the local time zone.
std::string make_time_message(std::chrono::system_clock::time_point instant);

// {"<slug>":<text>}: the weather text bare, so only a text that is one JSON value may come.
std::string make_weather_message(std::string_view slug, std::string_view text);

// {"accuracy":<text>}: the margin's digits bare, a JSON number.
std::string make_accuracy_message(std::string_view accuracy);

// {"<name>":"<value>"}: the platform and data-source messages.
std::string make_text_message(std::string_view name, std::string_view value);

// {"buienradar":"<data URI>"}, escaped only as JSON requires: the image is large and its
// base64 letters need none.
std::string make_radar_message(std::string_view data_uri);

}  // namespace tarny
