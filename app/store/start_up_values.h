// Start-up values: the configuration and the platform facts. Each is written once on the main
// thread before any other thread starts and only read afterwards, so they need no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarny {

// One configured weather place.
struct weather_point {
    std::string slug;
    std::string method;  // "tarny": the sensor-data service; anything else: Open-Meteo
    struct {
        std::string lat;
        std::string lon;  // the file's "long"
    } position;
    std::optional<std::string> tpid;
};

extern std::string external_data_method;  // "direct" or "indirect"
extern std::string external_data_url;
extern std::vector<weather_point> global_weather_points;
extern std::string platform_os;
extern std::string platform_arch;
extern std::string platform_version;

}  // namespace tarny
