// Built-in addresses of the outside services and the server's optional policies, overridable
// from the environment (startup/settings_table, whose defaults are these) so tests and unusual
// deployments can set them.
// Written once at start-up before any other thread starts, read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace tarny {

// Who receives the full state when a browser connects.
enum class NewConnectionPush {
    kEveryone,  // every browser, as arrivals from one address allow; the newcomer always
    kNewcomer,  // the new connection only; the others have it within 5 seconds anyway
};

struct Settings {
    std::string open_meteo_base_url = "https://api.open-meteo.com";
    std::string sensor_service_base_url = "https://sensor-data.tarny.invalid";
    std::string radar_service_base_url = "https://image.buienradar.nl";
    std::string ntp_host = "127.0.0.1";  // host or host:port
    // Asked when the first host gives no reply, for a server inside a container whose host
    // keeps the time daemon; empty: no fallback query.
    std::string ntp_fallback_host = "host.docker.internal";  // host or host:port
    NewConnectionPush new_connection_push = NewConnectionPush::kEveryone;
    // The hosts, as core/host_name reads them, that requests may name in their Host header;
    // an empty entry (a setting's entry that named no host) matches nothing. No entries: any.
    std::vector<std::string> allowed_hosts;

    bool operator==(const Settings&) const = default;
};

extern Settings settings;

}  // namespace tarny
