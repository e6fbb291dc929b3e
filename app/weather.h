// Weather collection: the direct run asks each configured point's source, the indirect run
// copies another instance's snapshot. Both only write `global_weather`.
#pragma once

#include <cstddef>

namespace tarny {

// The largest weather body or snapshot that a run accepts; a longer one is a failed read.
inline constexpr std::size_t kWeatherBodyCap = 4u << 20;

void fa_http_get_weather_direct();
void fa_http_get_weather_indirect();

}  // namespace tarny
