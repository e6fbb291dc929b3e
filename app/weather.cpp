#include "weather.h"

namespace tarny {

// Collection arrives with the HTTP client; until then a run stores nothing.
void fa_http_get_weather_direct() {}
void fa_http_get_weather_indirect() {}

}  // namespace tarny
