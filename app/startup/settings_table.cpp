#include "startup/settings_table.h"

#include "core/text.h"

#include <cstdlib>

namespace tarny {

Settings settings;

namespace {

void override_from(const char* variable, std::string& value) {
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') value = v;
}

// "a, B ,,[::1]" -> {"a", "b", "::1"}: host names compare without regard to case.
std::vector<std::string> host_list(std::string_view text) {
    std::vector<std::string> hosts;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        item = trim_blanks(item);
        if (item.size() >= 2 && item.front() == '[' && item.back() == ']') {
            item = item.substr(1, item.size() - 2);  // an IPv6 address as a Host header writes it
        }
        if (!item.empty()) hosts.push_back(to_lower_ascii(item));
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
