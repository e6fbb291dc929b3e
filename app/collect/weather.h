// Weather collection: the direct run asks each configured point's source, the indirect run
// copies another instance's snapshot. Both only write `global_weather`.
#pragma once

#include <cstddef>
#include <string>

namespace tarny {

// The largest weather body or snapshot that a run accepts; a longer one is a failed read.
inline constexpr std::size_t kWeatherBodyCap = 4u << 20;

void fa_http_get_weather_direct();
void fa_http_get_weather_indirect();

// The copy of an indirect run, given the other instance's snapshot document: the texts of the
// configured slugs, in order, up to the first that is missing or no string. A body that is not
// JSON is logged by the standard logger; nothing else is logged.
void f_copy_snapshot_weather(std::string body);

}  // namespace tarny
