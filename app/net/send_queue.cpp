#include "net/send_queue.h"

#include <fmt/format.h>

namespace tarny {

std::string_view message_kind(std::string_view message) {
    if (!message.starts_with("{\"")) return {};
    size_t end = message.find('"', 2);  // member names are escaped: no bare quote inside
    if (end == std::string_view::npos) return {};
    return message.substr(2, end - 2);
}

std::optional<std::string> SendQueue::push(Message message, Delivery delivery, bool front_in_flight,
                                           ws::Opcode opcode) {
    if (delivery == Delivery::kLatest) {
        std::string_view kind = message_kind(*message);
        auto it = entries_.begin();
        if (front_in_flight && it != entries_.end()) ++it;
        for (; it != entries_.end(); ++it) {
            if (it->delivery == Delivery::kLatest && message_kind(*it->message) == kind) {
                bytes_ -= it->message->size();
                entries_.erase(it);
                break;  // at most one of a kind waits, as every push of the kind comes here
            }
        }
    }
    if (entries_.size() >= kMaxMessages) {
        return fmt::format("outgoing queue full ({} messages waiting); closing the connection",
                           entries_.size());
    }
    if (bytes_ + message->size() > kMaxBytes) {
        return fmt::format("outgoing queue full ({} bytes waiting); closing the connection",
                           bytes_);
    }
    bytes_ += message->size();
    entries_.push_back({std::move(message), delivery, opcode});
    return std::nullopt;
}

void SendQueue::pop() {
    bytes_ -= entries_.front().message->size();
    entries_.pop_front();
}

}  // namespace tarny
