#include "hub.h"

#include "log.h"

#include <algorithm>

namespace tarny {

Hub hub;

void Hub::f_Hub_Register(const std::shared_ptr<HubClient>& conn) {
    std::lock_guard lock(mutex_);
    clients_[conn.get()] = conn;
    logf("Hub.f_Hub_Register(conn) with LocalAddr: {} \n", conn->local_address());
}

void Hub::f_Hub_Unregister(const std::shared_ptr<HubClient>& conn) {
    std::lock_guard lock(mutex_);
    clients_.erase(conn.get());
    conn->close_link();
}

void Hub::f_Hub_Broadcast(std::string message, Delivery delivery) {
    f_Hub_Broadcast(std::make_shared<const std::string>(std::move(message)), delivery);
}

void Hub::f_Hub_Broadcast(const Message& message, Delivery delivery) {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (auto conn = it->second.lock()) {
            conn->deliver(message, delivery);
            ++it;
        } else {
            it = clients_.erase(it);  // its server went away without the read loop ending
        }
    }
}

size_t Hub::client_count() {
    std::lock_guard lock(mutex_);
    return std::count_if(clients_.begin(), clients_.end(),
                         [](const auto& entry) { return !entry.second.expired(); });
}

}  // namespace tarny
