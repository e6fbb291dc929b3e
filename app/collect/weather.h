// Weather collection: the direct run asks each configured point's source, the indirect run
// copies another instance's snapshot. Both only write `global_weather`. A run that finds its
// stop token stopped, before or during a request, ends without a trace: it neither logs nor
// stores. Called on its own, outside the worker pool, a run is never stopped.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

namespace tarny {

// The largest weather body or snapshot that a run accepts; a longer one is a failed read. A
// weather message carries one text whole: at this cap it still fits what a connection may owe
// (8 MiB) with room to spare, whatever the number of weather points.
inline constexpr std::size_t kWeatherBodyCap = 4u << 20;

// Direct run: GETs each configured point's text from its own service (Open-Meteo or the
// sensor-data service), one point after another, and stores each body that arrives. A point
// whose request fails or whose answer is not a success has a failed run, and so has the run.
void fa_http_get_weather_direct(std::stop_token stop = {});
// Indirect run: GETs another instance's /api/data snapshot and copies its weather texts. Each
// configured point that it did not copy has a failed run, and so then has the run.
void fa_http_get_weather_indirect(std::stop_token stop = {});

// The copy of an indirect run, given the other instance's snapshot document: the texts of the
// configured slugs, in order, up to the first that is missing or no string. A body that is not
// JSON is logged by the standard logger; nothing else is logged. Returns how many it copied.
std::size_t f_copy_snapshot_weather(std::string body);

}  // namespace tarny
