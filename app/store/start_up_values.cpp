/*
 * Defines the start-up globals, which stay empty until start-up code fills them.
 */
#include "store/start_up_values.h"

namespace tarny {

std::string external_data_method;
std::string external_data_url;
std::vector<weather_point> global_weather_points;
std::string platform_os;
std::string platform_arch;
std::string platform_version;

}  // namespace tarny
