#include "collect/weather.h"

#include "collect/http_client.h"
#include "core/log.h"
#include "settings.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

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
    for (const weather_point& point : global_weather_points) {
        if (stop.stop_requested()) return;
        bool forecast = false;
        const std::string url = request_url(point, forecast);
        if (forecast) {
            logf("# fa_http_get_weather_direct() requestURL = {} \n", escape_for_log(url));
        }
        HttpResult result = http_Client_timeout_3sec.get(url, kWeatherBodyCap, stop);
        if (stop.stop_requested()) return;
        if (!result.ok()) continue;  // the point keeps its last text
        f_store_weather(point.slug, make_weather_text(std::move(result.response.body)));
    }
}

void fa_http_get_weather_indirect(std::stop_token stop) {
    if (stop.stop_requested()) return;
    HttpResult result = http_Client_timeout_3sec.get(external_data_url, kWeatherBodyCap, stop);
    if (!result.ok() || stop.stop_requested()) return;
    f_copy_snapshot_weather(std::move(result.response.body));
}

void f_copy_snapshot_weather(std::string body) {
    boost::system::error_code ec;
    boost::json::value snapshot = boost::json::parse(body, ec);
    body = std::string();  // the parsed form is all that is needed from here on
    if (ec) {
        log_std(ec.message());
        return;
    }
    if (!snapshot.is_object()) {
        if (!snapshot.is_null()) log_std(not_an_object_message(snapshot));
        return;
    }
    const boost::json::value* weather = snapshot.get_object().if_contains("weather");
    if (weather == nullptr || !weather->is_object()) return;

    // The texts of the configured slugs in order, up to the first that is missing or no
    // string; they are prepared first so the lock is held for the writes alone.
    std::vector<std::pair<const std::string*, WeatherText>> copies;
    for (const weather_point& point : global_weather_points) {
        const boost::json::value* text = weather->get_object().if_contains(point.slug);
        if (text == nullptr || !text->is_string()) break;
        const boost::json::string& s = text->get_string();
        copies.emplace_back(&point.slug, make_weather_text(std::string(s.data(), s.size())));
    }
    if (copies.empty()) return;

    std::unique_lock lock(mutex_global_weather);
    for (auto& [slug, text] : copies)
        global_weather[*slug] = std::move(text);
}

}  // namespace tarny
