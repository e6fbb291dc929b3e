// The outgoing queue of one connection: messages wait here while one write is in flight.
// State messages (Delivery::kLatest) that a newer one of the same kind overtakes are dropped
// while still waiting, so a browser that falls behind, as every browser does when many
// connect at once and each arrival pushes the whole state to all, catches up with the latest
// state instead of filling its queue.
//
// A time message passes the state messages that wait at the back of the queue and have not
// begun to be written: the clock on the screen must not wait behind a 400 KB radar image
// that a slow reader has not taken yet. The order among state messages stays as it was, a
// frame already begun is finished first (frames cannot interleave), and time messages keep
// their own order: of two waiting, the later is shown last, as it should be.
//
// The queue is bounded in what the connection owes beyond the current state: every message
// counts against the bounds except the latest state message of each kind, of which there is
// only ever one, no larger than its collector's cap lets it be. Time messages and control
// frames count, and so does a state message whose write had begun when a newer one of its
// kind came: it is finished, but it is no longer the state. A browser that keeps up owes a
// few time messages and at most that one frame, the radar image at most, so it never comes
// near the bounds however large the stored values are; a browser that stops reading is closed
// by the write limit, or sooner by the bounds when what it owes piles up.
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
    // Bounds on what a connection owes (see above). The byte bound holds the largest message
    // the collectors let through (the radar message of a 3 MiB image: 4 MiB of base64 and its
    // media type; a weather message of a 4 MiB text) with nearly as much again to spare; 256
    // messages are over four minutes of time messages.
    static constexpr size_t kMaxMessages = 256;
    static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

    struct Entry {
        Message message;
        Delivery delivery;
        ws::Opcode opcode;  // the frame it is sent as
        bool owed;          // counts against the bounds: all but the latest state messages
    };

    // Adds `message`; when a bound would be passed, nothing is added and the reason returned.
    // A kLatest message first takes the place of the waiting kLatest message of the same
    // kind; when `front_in_flight` (the front is being written) and the front is that
    // message, it stays and is owed from now on.
    std::optional<std::string> push(Message message, Delivery delivery = Delivery::kEvery,
                                    bool front_in_flight = false,
                                    ws::Opcode opcode = ws::Opcode::kText);
    const Message& front() const { return entries_.front().message; }
    const Entry& at(size_t index) const { return entries_[index]; }
    void pop();
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    size_t bytes() const { return bytes_; }  // of every message held
    size_t owed_messages() const { return owed_messages_; }
    size_t owed_bytes() const { return owed_bytes_; }

  private:
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    size_t owed_messages_ = 0;
    size_t owed_bytes_ = 0;
};

}  // namespace tarny
