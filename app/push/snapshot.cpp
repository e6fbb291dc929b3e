#include "push/snapshot.h"

#include "core/json_writer.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <mutex>
#include <shared_mutex>

namespace tarny {

std::string make_snapshot_json() {
    // The accuracy is copied under its own lock first, so the two store locks are never
    // held together.
    std::string accuracy = f_copy_accuracy();
    std::string out = "{";
    auto member = [&](std::string_view name, std::string_view value) {
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
        out += ',';
    };
    member("accuracy", accuracy);
    member("buienradar", kSnapshotRadarText);
    member("external_data_method", external_data_method);
    member("external_data_url", external_data_url);
    member("platform_arch", platform_arch);
    member("platform_os", platform_os);
    member("platform_version", platform_version);
    out += R"("weather":{)";
    {
        std::shared_lock lock(mutex_global_weather);
        bool first = true;
        for (const auto& [slug, weather] : global_weather) {  // std::map: byte order of keys
            if (!first) out += ',';
            first = false;
            append_json_string(out, slug);
            out += ':';
            append_json_string(out, weather.text);
        }
    }
    out += "}}";
    return out;
}

}  // namespace tarny
