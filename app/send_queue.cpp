#include "send_queue.h"

#include <fmt/format.h>

namespace tarny {

std::optional<std::string> SendQueue::push(std::shared_ptr<const std::string> message) {
    if (messages_.size() >= kMaxMessages) {
        return fmt::format("outgoing queue full ({} messages waiting); closing the connection",
                           messages_.size());
    }
    if (bytes_ + message->size() > kMaxBytes) {
        return fmt::format("outgoing queue full ({} bytes waiting); closing the connection",
                           bytes_);
    }
    bytes_ += message->size();
    messages_.push_back(std::move(message));
    return std::nullopt;
}

void SendQueue::pop() {
    bytes_ -= messages_.front()->size();
    messages_.pop_front();
}

}  // namespace tarny
