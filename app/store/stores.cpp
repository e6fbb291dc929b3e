#include "store/stores.h"

#include <boost/json/parse.hpp>

#include <mutex>

namespace tarny {

std::map<std::string, WeatherText> global_weather = {{"key", make_weather_text("value")}};
std::shared_mutex mutex_global_weather;
std::shared_ptr<const std::string> global_buienradar = std::make_shared<const std::string>();
std::shared_mutex mutex_global_buienradar;
std::string global_accuracy;
std::shared_mutex mutex_global_accuracy;

WeatherText make_weather_text(std::string body) {
    boost::system::error_code ec;
    boost::json::parse(body, ec);  // rejects trailing content and invalid UTF-8 in strings
    return WeatherText{std::move(body), !ec};
}

void f_store_weather(const std::string& slug, WeatherText text) {
    std::unique_lock lock(mutex_global_weather);
    global_weather[slug] = std::move(text);
}

std::string f_copy_accuracy() {
    std::shared_lock lock(mutex_global_accuracy);
    return global_accuracy;
}

std::string f_copy_buienradar() {
    return *f_share_buienradar();
}

std::shared_ptr<const std::string> f_share_buienradar() {
    std::shared_lock lock(mutex_global_buienradar);
    return global_buienradar;
}

void f_store_accuracy(std::string text) {
    std::unique_lock lock(mutex_global_accuracy);
    global_accuracy = std::move(text);
}

void f_store_buienradar(std::string data_uri) {
    auto shared = std::make_shared<const std::string>(std::move(data_uri));
    std::unique_lock lock(mutex_global_buienradar);
    global_buienradar = std::move(shared);
}

void reset_stores() {
    {
        std::unique_lock lock(mutex_global_weather);
        global_weather = {{"key", make_weather_text("value")}};
    }
    f_store_accuracy("");
    f_store_buienradar("");
}

}  // namespace tarny
