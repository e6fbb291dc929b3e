// The outgoing queue of one connection: messages wait here while one write is in flight.
// It is bounded, so a browser that stops reading costs a fixed amount of memory and is then
// dropped instead of holding up anybody else. State messages (Delivery::kLatest) that a newer
// one of the same kind overtakes are dropped while still waiting, so a browser that falls
// behind, as every browser does when many connect at once and each arrival pushes the whole
// state to all, catches up with the latest state instead of filling its queue.
#pragma once

#include "net/ws_frame.h"
#include "push/message.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarny {

// The first member name of a push message, `{"name":...`; empty when there is none.
std::string_view message_kind(std::string_view message);

class SendQueue {
  public:
    static constexpr size_t kMaxMessages = 256;
    static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

    struct Entry {
        Message message;
        Delivery delivery;
        ws::Opcode opcode;  // the frame it is sent as
    };

    // Adds `message`; when a bound would be passed, nothing is added and the reason returned.
    // A kLatest message first removes a waiting kLatest message of the same kind; the front
    // is left alone when `front_in_flight` (it is being written).
    std::optional<std::string> push(Message message, Delivery delivery = Delivery::kEvery,
                                    bool front_in_flight = false,
                                    ws::Opcode opcode = ws::Opcode::kText);
    const Message& front() const { return entries_.front().message; }
    const Entry& at(size_t index) const { return entries_[index]; }
    void pop();
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    size_t bytes() const { return bytes_; }

  private:
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
};

}  // namespace tarny
