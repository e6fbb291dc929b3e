#include "push/full_state.h"

#include "push/hub.h"
#include "push/messages.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tarny {

namespace {

// Every full-state message is a state value: a browser that is behind needs only the latest.
void broadcast_state(std::string message) {
    hub.f_Hub_Broadcast(std::move(message), Delivery::kLatest);
}

void broadcast_state(const Message& message) {
    hub.f_Hub_Broadcast(message, Delivery::kLatest);
}

// The radar message holds a whole image and goes out every 5 seconds and on every arrival,
// while the image changes every 5 minutes: it is built once per stored image and the same
// buffer handed out until the next. Null while no image is stored.
Message radar_message() {
    static std::mutex mutex;
    static std::shared_ptr<const std::string> built_from;  // kept so its address stays unique
    static Message built;
    std::shared_ptr<const std::string> data_uri = f_share_buienradar();
    std::lock_guard lock(mutex);
    if (data_uri != built_from) {
        built = nullptr;
        if (!data_uri->empty()) {
            built = std::make_shared<const std::string>(make_radar_message(*data_uri));
        }
        built_from = std::move(data_uri);
    }
    return built;
}

}  // namespace

void f_websock_send_weather() {
    for (const auto& point : global_weather_points) {
        std::optional<WeatherText> entry;
        {
            std::shared_lock lock(mutex_global_weather);
            if (auto it = global_weather.find(point.slug); it != global_weather.end()) {
                entry = it->second;
            }
        }
        // Only a text that is one JSON value may stand bare in the message.
        if (!entry || !entry->is_json_value) continue;
        broadcast_state(make_weather_message(point.slug, entry->text));
    }
}

void f_websock_send_accuracy() {
    std::string accuracy = f_copy_accuracy();
    if (!accuracy.empty()) broadcast_state(make_accuracy_message(accuracy));
}

void f_websock_send_platform() {
    if (!platform_os.empty()) broadcast_state(make_text_message("platform_os", platform_os));
    if (!platform_arch.empty()) {
        broadcast_state(make_text_message("platform_arch", platform_arch));
    }
    if (!platform_version.empty()) {
        broadcast_state(make_text_message("platform_version", platform_version));
    }
    broadcast_state(make_text_message("external_data_method", external_data_method));
    broadcast_state(make_text_message("external_data_url", external_data_url));
}

void f_websock_send_buienradar() {
    if (Message message = radar_message()) broadcast_state(message);
}

void f_websock_send_TickerC_5sec() {
    Hub::Batch batch(hub);  // every connection takes the whole state at once
    f_websock_send_weather();
    f_websock_send_accuracy();
    f_websock_send_platform();
    f_websock_send_buienradar();
}

}  // namespace tarny
