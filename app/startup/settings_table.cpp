#include "startup/settings_table.h"

#include "core/host_name.h"
#include "core/text.h"

#include <cstdlib>

namespace tarny {
namespace {

template <std::string Settings::*field>
std::string read_text(Settings& settings, std::string_view value) {
    settings.*field = value;
    return {};
}

std::string read_new_connection_push(Settings& settings, std::string_view value) {
    if (value == "everyone") {
        settings.new_connection_push = NewConnectionPush::kEveryone;
    } else if (value == "newcomer") {
        settings.new_connection_push = NewConnectionPush::kNewcomer;
    } else {
        return "TARNY_NEW_CONNECTION_PUSH is \"" + std::string(value) +
               "\": it must be everyone or newcomer";
    }
    return {};
}

// "a, B ,,[::1]:8084" -> {"a", "b", "::1"}, each entry read as a Host header is. An entry that
// names no host ("[::1", say) stays as an empty entry, which no request matches: a list of only
// such entries still refuses every host.
std::string read_allowed_hosts(Settings& settings, std::string_view text) {
    settings.allowed_hosts.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = trim_blanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (!item.empty()) settings.allowed_hosts.push_back(host_of(item).value_or(""));
    }
    return {};
}

const SettingRow kSettingsTable[] = {
    {"TARNY_OPEN_METEO_BASE_URL", "https://api.open-meteo.com",
     "the forecast service (Open-Meteo), asked for the points of every method but \"tarny\"",
     read_text<&Settings::open_meteo_base_url>},
    {"TARNY_SENSOR_SERVICE_BASE_URL", "https://sensor-data.tarny.invalid",
     "the sensor-data service, asked for the points of method \"tarny\"; the default is a "
     "placeholder under a reserved domain",
     read_text<&Settings::sensor_service_base_url>},
    {"TARNY_RADAR_SERVICE_BASE_URL", "https://image.buienradar.nl",
     "the rain-radar image service (Buienradar)", read_text<&Settings::radar_service_base_url>},
    {"TARNY_NTP_HOST", "127.0.0.1",
     "the time daemon asked for the clock's accuracy: host or host:port (port 123 otherwise)",
     read_text<&Settings::ntp_host>},
    // Outside a container the fallback's name means nothing, and whoever answers it on the
    // network would decide the accuracy shown: an empty value asks no fallback host at all.
    {"TARNY_NTP_FALLBACK_HOST", "host.docker.internal",
     "asked when the first time daemon gives no reply (a container's host); set and empty: "
     "no other host is asked",
     read_text<&Settings::ntp_fallback_host>, true},
    {"TARNY_NEW_CONNECTION_PUSH", "everyone",
     "who gets the full state when a browser connects: everyone, as arrivals from one address "
     "allow, or the newcomer alone",
     read_new_connection_push},
    {"TARNY_ALLOWED_HOSTS", "",
     "the host names and addresses, comma-separated, that a request's Host header may name "
     "(any port); empty: any",
     read_allowed_hosts},
};

}  // namespace

std::span<const SettingRow> settings_table() {
    return kSettingsTable;
}

SettingsResult read_settings_from_environment() {
    SettingsResult result;
    for (const SettingRow& row : settings_table()) {
        const char* set = std::getenv(row.name);
        const bool given = set != nullptr && (*set != '\0' || row.empty_is_a_value);
        std::string error = row.read(result.settings, given ? set : row.default_value);
        if (result.error.empty()) result.error = std::move(error);
    }
    return result;
}

}  // namespace tarny
