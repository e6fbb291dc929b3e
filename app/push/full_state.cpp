#include "push/full_state.h"

#include "push/messages.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tarny {

namespace {

// Every full-state message is a state value: a browser that is behind needs only the latest.
void add_state(std::vector<Outgoing>& out, std::string message) {
    out.push_back({std::make_shared<const std::string>(std::move(message)), Delivery::kLatest});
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

// The parts of the full state, each appending its messages. The broadcasts and the delivery
// to one connection both build from these, so they cannot drift apart.
void add_weather(std::vector<Outgoing>& out) {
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
        add_state(out, make_weather_message(point.slug, entry->text));
    }
}

void add_accuracy(std::vector<Outgoing>& out) {
    std::string accuracy = f_copy_accuracy();
    if (!accuracy.empty()) add_state(out, make_accuracy_message(accuracy));
}

void add_platform(std::vector<Outgoing>& out) {
    if (!platform_os.empty()) add_state(out, make_text_message("platform_os", platform_os));
    if (!platform_arch.empty()) add_state(out, make_text_message("platform_arch", platform_arch));
    if (!platform_version.empty()) {
        add_state(out, make_text_message("platform_version", platform_version));
    }
    add_state(out, make_text_message("external_data_method", external_data_method));
    add_state(out, make_text_message("external_data_url", external_data_url));
}

void add_radar(std::vector<Outgoing>& out) {
    if (Message message = radar_message()) out.push_back({std::move(message), Delivery::kLatest});
}

void broadcast(const std::vector<Outgoing>& messages) {
    for (const auto& m : messages)
        hub.f_Hub_Broadcast(m.message, m.delivery);
}

void broadcast_part(void (*add)(std::vector<Outgoing>&)) {
    std::vector<Outgoing> messages;
    add(messages);
    broadcast(messages);
}

}  // namespace

std::vector<Outgoing> full_state_messages() {
    std::vector<Outgoing> messages;
    add_weather(messages);
    add_accuracy(messages);
    add_platform(messages);
    add_radar(messages);
    return messages;
}

void send_full_state_to(HubClient& connection) {
    connection.deliver_all(std::make_shared<const std::vector<Outgoing>>(full_state_messages()));
}

void f_websock_send_weather() {
    broadcast_part(add_weather);
}

void f_websock_send_accuracy() {
    broadcast_part(add_accuracy);
}

void f_websock_send_platform() {
    broadcast_part(add_platform);
}

void f_websock_send_buienradar() {
    broadcast_part(add_radar);
}

void f_websock_send_TickerC_5sec() {
    Hub::Batch batch(hub);  // every connection takes the whole state at once
    broadcast(full_state_messages());
}

}  // namespace tarny
