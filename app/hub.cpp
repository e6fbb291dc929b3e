#include "hub.h"

#include "log.h"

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

void Hub::f_Hub_Broadcast(std::string message) {
    f_Hub_Broadcast(std::make_shared<const std::string>(std::move(message)));
}

void Hub::f_Hub_Broadcast(const Message& message) {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : clients_) {
        if (auto conn = weak.lock()) conn->deliver(message);
    }
}

size_t Hub::client_count() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace tarny
