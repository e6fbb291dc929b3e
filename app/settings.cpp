#include "settings.h"

#include <cstdlib>

namespace tarny {

Settings settings;

namespace {
void override_from(const char* variable, std::string& value) {
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') value = v;
}
}  // namespace

Settings read_settings_from_environment() {
    Settings s;
    override_from("TARNY_OPEN_METEO_BASE_URL", s.open_meteo_base_url);
    override_from("TARNY_SENSOR_SERVICE_BASE_URL", s.sensor_service_base_url);
    override_from("TARNY_RADAR_SERVICE_BASE_URL", s.radar_service_base_url);
    override_from("TARNY_NTP_HOST", s.ntp_host);
    // Outside a container the fallback's name means nothing, and whoever answers it on the
    // network would decide the accuracy shown: an empty value asks no fallback host at all.
    if (const char* v = std::getenv("TARNY_NTP_FALLBACK_HOST")) s.ntp_fallback_host = v;
    return s;
}

}  // namespace tarny
