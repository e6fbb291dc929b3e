#include "collect/weather.h"

#include "collect/http_client.h"
#include "core/log.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace tarny {
namespace {

// The point's source address; `forecast` tells whether it is the Open-Meteo branch.
std::string request_url(const weather_point& point, bool& forecast) {
    forecast = point.method != "tarny";  // exact and case-sensitive
    if (!forecast) {
        return settings.sensor_service_base_url + "/api/sensor_data/" + point.tpid.value_or("") +
               "?sql_query=1";
    }
    return settings.open_meteo_base_url + "/v1/forecast?latitude=" + point.position.lat +
           "&longitude=" + point.position.lon +
           "&current=temperature_2m,relative_humidity_2m,surface_pressure,dew_point_2m"
           "&timezone=Europe/Berlin";
}

// An answer whose status is not a success is stored all the same (the page shows the
// service's error), but counts as a failed run of its point.
bool succeeded(const HttpResult& result) {
    return result.ok() && result.response.status >= 200 && result.response.status < 300;
}

// The decoder's message for a snapshot that is JSON but no object (null decodes to nothing).
std::string not_an_object_message(const boost::json::value& v) {
    const char* kind = v.is_array()    ? "array"
                       : v.is_string() ? "string"
                       : v.is_bool()   ? "bool"
                                       : "number";
    return fmt::format("cannot decode a JSON {} as the snapshot object", kind);
}

}  // namespace

void fa_http_get_weather_direct(std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    bool any_failed = false;
    for (const weather_point& point : global_weather_points) {
        if (stop.stop_requested()) return;
        bool forecast = false;
        const std::string url = request_url(point, forecast);
        if (forecast) {
            logf("# fa_http_get_weather_direct() requestURL = {} \n", escape_for_log(url));
        }
        HttpResult result = http_Client_timeout_3sec.get(url, kWeatherBodyCap, stop);
        if (stop.stop_requested()) return;
        const bool failed = !succeeded(result);
        any_failed = any_failed || failed;
        f_record_weather_run(point.slug, failed);
        if (!result.ok()) continue;  // the point keeps its last text
        f_store_weather(point.slug, make_weather_text(std::move(result.response.body)));
    }
    count_collector_run(Collector::kWeather, any_failed,
                        std::chrono::steady_clock::now() - started);
}

void fa_http_get_weather_indirect(std::stop_token stop) {
    if (stop.stop_requested()) return;
    const auto started = std::chrono::steady_clock::now();
    HttpResult result = http_Client_timeout_3sec.get(external_data_url, kWeatherBodyCap, stop);
    if (stop.stop_requested()) return;
    std::size_t copied = 0;
    const bool answered = succeeded(result);
    if (result.ok()) copied = f_copy_snapshot_weather(std::move(result.response.body));
    // A configured point that the other instance's snapshot did not give is a failure.
    bool any_failed = !answered;
    for (std::size_t i = 0; i < global_weather_points.size(); ++i) {
        const bool failed = !answered || i >= copied;
        any_failed = any_failed || failed;
        f_record_weather_run(global_weather_points[i].slug, failed);
    }
    count_collector_run(Collector::kWeatherIndirect, any_failed,
                        std::chrono::steady_clock::now() - started);
}

std::size_t f_copy_snapshot_weather(std::string body) {
    boost::system::error_code ec;
    boost::json::value snapshot = boost::json::parse(body, ec);
    body = std::string();  // the parsed form is all that is needed from here on
    if (ec) {
        log_std(ec.message());
        return 0;
    }
    if (!snapshot.is_object()) {
        if (!snapshot.is_null()) log_std(not_an_object_message(snapshot));
        return 0;
    }
    const boost::json::value* weather = snapshot.get_object().if_contains("weather");
    if (weather == nullptr || !weather->is_object()) return 0;

    // The texts of the configured slugs in order, up to the first that is missing or no
    // string; they are prepared first so the lock is held for the writes alone.
    std::vector<std::pair<const std::string*, WeatherText>> copies;
    for (const weather_point& point : global_weather_points) {
        const boost::json::value* text = weather->get_object().if_contains(point.slug);
        if (text == nullptr || !text->is_string()) break;
        const boost::json::string& s = text->get_string();
        copies.emplace_back(&point.slug, make_weather_text(std::string(s.data(), s.size())));
    }
    if (copies.empty()) return 0;

    {
        std::unique_lock lock(mutex_global_weather);
        for (auto& [slug, text] : copies)
            global_weather[*slug] = std::move(text);
    }
    for (const auto& copy : copies)
        f_note_weather_stored(*copy.first);
    return copies.size();
}

}  // namespace tarny
