// Built-in addresses of the outside services, overridable from the environment so tests and
// unusual deployments can point them elsewhere. Read once at start-up, read-only afterwards.
#pragma once

#include <string>

namespace tarny {

struct Settings {
    std::string open_meteo_base_url = "https://api.open-meteo.com";
    std::string sensor_service_base_url = "https://sensor-data.tarny.invalid";
    std::string radar_service_base_url = "https://image.buienradar.nl";
    std::string ntp_host = "127.0.0.1";  // host or host:port
    // Asked when the first host gives no reply, for a server inside a container whose host
    // keeps the time daemon; empty: no fallback query.
    std::string ntp_fallback_host = "host.docker.internal";  // host or host:port
};

extern Settings settings;

// The defaults above, each replaced by its TARNY_* variable when that is set and not empty;
// TARNY_NTP_FALLBACK_HOST set and empty turns the fallback query off.
Settings read_settings_from_environment();

}  // namespace tarny
