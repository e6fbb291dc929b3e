#include "net/send_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tarny {

std::string_view message_kind(std::string_view message) {
    if (!message.starts_with("{\"")) return {};
    size_t end = message.find('"', 2);  // member names are escaped: no bare quote inside
    if (end == std::string_view::npos) return {};
    return message.substr(2, end - 2);
}

std::optional<std::string> SendQueue::push(Message message, Delivery delivery, bool front_in_flight,
                                           ws::Opcode opcode) {
    // The latest state message of this kind so far: at most one is not owed, as every state
    // message of the kind comes here.
    auto older = entries_.end();
    if (delivery == Delivery::kLatest) {
        std::string_view kind = message_kind(*message);
        older = std::find_if(entries_.begin(), entries_.end(), [kind](const Entry& entry) {
            return entry.delivery == Delivery::kLatest && !entry.owed &&
                   message_kind(*entry.message) == kind;
        });
    }
    const bool older_in_flight =
        front_in_flight && older != entries_.end() && older == entries_.begin();
    Entry entry{std::move(message), delivery, opcode, delivery == Delivery::kEvery};

    size_t owed_messages = owed_messages_;
    size_t owed_bytes = owed_bytes_;
    if (entry.owed) {
        ++owed_messages;
        owed_bytes += entry.message->size();
    }
    if (older_in_flight) {
        ++owed_messages;
        owed_bytes += older->message->size();
    }
    if (owed_messages > kMaxMessages) {
        return fmt::format("outgoing queue full ({} messages waiting); closing the connection",
                           owed_messages_);
    }
    if (owed_bytes > kMaxBytes) {
        return fmt::format("outgoing queue full ({} bytes waiting); closing the connection",
                           owed_bytes_);
    }

    if (older_in_flight) {
        older->owed = true;  // its write goes on to the end, owed like a time message
    } else if (older != entries_.end()) {
        bytes_ -= older->message->size();
        entries_.erase(older);
    }
    owed_messages_ = owed_messages;
    owed_bytes_ = owed_bytes;
    bytes_ += entry.message->size();
    // A time message goes ahead of the state messages at the back that have not begun to be
    // written; it stays behind everything else, earlier time messages included.
    auto place = entries_.end();
    if (opcode == ws::Opcode::kText && delivery == Delivery::kEvery &&
        message_kind(*entry.message) == "time") {
        const auto first_movable = entries_.begin() + (front_in_flight ? 1 : 0);
        while (place > first_movable && std::prev(place)->delivery == Delivery::kLatest &&
               !std::prev(place)->owed) {
            --place;
        }
    }
    entries_.insert(place, std::move(entry));
    return std::nullopt;
}

void SendQueue::pop() {
    const Entry& entry = entries_.front();
    bytes_ -= entry.message->size();
    if (entry.owed) {
        --owed_messages_;
        owed_bytes_ -= entry.message->size();
    }
    entries_.pop_front();
}

}  // namespace tarny
