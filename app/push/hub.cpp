/*
 * Fans each message out to the registered connections, at once or gathered in the calling thread's
 * open batch and handed over when that ends. Both ways run through one loop that holds the hub's
 * mutex while it calls the clients, so a client must not call back into the hub from there.
 */
#include "push/hub.h"

#include "core/log.h"

#include <algorithm>

namespace tarny {

Hub hub;

namespace {
// The innermost batch of this thread; batches must end on the thread that opened them, last opened
// first.
thread_local Hub::Batch* open_batch = nullptr;
}

Hub::Batch::Batch(Hub& hub) : hub_(hub), outer_(open_batch) {
    open_batch = this;
}

Hub::Batch::~Batch() {
    // Restored before the early return, or an empty batch would leave a dangling pointer.
    open_batch = outer_;
    if (collected_.empty()) return;
    if (outer_ && &outer_->hub_ == &hub_) {
        // A batch inside another of the same hub: the outer one sends.
        outer_->collected_.insert(outer_->collected_.end(), collected_.begin(), collected_.end());
        return;
    }
    hub_.deliver_to_all(std::make_shared<const std::vector<Outgoing>>(std::move(collected_)));
}

void Hub::f_Hub_Register(const std::shared_ptr<HubClient>& conn) {
    std::lock_guard lock(mutex_);
    // Assignment also replaces an expired entry left by an earlier client at the same address.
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
    if (open_batch && &open_batch->hub_ == this) {
        open_batch->collected_.push_back({message, delivery});
        return;
    }
    for_each_client([&](HubClient& conn) { conn.deliver(message, delivery); });
}

void Hub::deliver_to_all(const std::shared_ptr<const std::vector<Outgoing>>& messages) {
    for_each_client([&](HubClient& conn) { conn.deliver_all(messages); });
}

template <class Visit>
void Hub::for_each_client(Visit visit) {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        // Keeps the client alive during the visit.
        if (auto conn = it->second.lock()) {
            visit(*conn);
            ++it;
        } else {
            it = clients_.erase(it);  // its server went away without the read loop ending
        }
    }
}

size_t Hub::client_count() {
    std::lock_guard lock(mutex_);
    // Expired entries stay until the next delivery, so the map's size could be too high.
    return std::count_if(clients_.begin(), clients_.end(),
                         [](const auto& entry) { return !entry.second.expired(); });
}

}  // namespace tarny
