#include "startup/settings_table.h"

#include "core/host_name.h"
#include "core/text.h"

#include <cstdlib>

namespace tarny {

Settings settings;

namespace {

void override_from(const char* variable, std::string& value) {
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') value = v;
}

// "a, B ,,[::1]:8084" -> {"a", "b", "::1"}, each entry read as a Host header is. An entry that
// names no host ("[::1", say) stays as an empty entry, which no request matches: a list of only
// such entries still refuses every host.
std::vector<std::string> host_list(std::string_view text) {
    std::vector<std::string> hosts;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = trim_blanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (!item.empty()) hosts.push_back(host_of(item).value_or(""));
    }
    return hosts;
}

}  // namespace

SettingsResult read_settings_from_environment() {
    SettingsResult result;
    Settings& s = result.settings;
    override_from("TARNY_OPEN_METEO_BASE_URL", s.open_meteo_base_url);
    override_from("TARNY_SENSOR_SERVICE_BASE_URL", s.sensor_service_base_url);
    override_from("TARNY_RADAR_SERVICE_BASE_URL", s.radar_service_base_url);
    override_from("TARNY_NTP_HOST", s.ntp_host);
    // Outside a container the fallback's name means nothing, and whoever answers it on the
    // network would decide the accuracy shown: an empty value asks no fallback host at all.
    if (const char* v = std::getenv("TARNY_NTP_FALLBACK_HOST")) s.ntp_fallback_host = v;

    std::string push = "everyone";
    override_from("TARNY_NEW_CONNECTION_PUSH", push);
    if (push == "everyone") {
        s.new_connection_push = NewConnectionPush::kEveryone;
    } else if (push == "newcomer") {
        s.new_connection_push = NewConnectionPush::kNewcomer;
    } else {
        result.error =
            "TARNY_NEW_CONNECTION_PUSH is \"" + push + "\": it must be everyone or newcomer";
    }
    std::string allowed_hosts;
    override_from("TARNY_ALLOWED_HOSTS", allowed_hosts);
    s.allowed_hosts = host_list(allowed_hosts);
    return result;
}

}  // namespace tarny
