// What the push layer hands to connections: one immutable JSON text shared by every
// connection, and how a connection that is behind may treat it.
#pragma once

#include <memory>
#include <string>

namespace tarny {

using Message = std::shared_ptr<const std::string>;

// How a connection that is behind treats a message. kEvery: written whatever follows (time
// messages). kLatest: a state value; when a newer kLatest message with the same first member
// name is queued, an older one that has not begun to be written is dropped, so a browser that
// is behind gets the latest value of each kind instead of every value in between.
enum class Delivery { kEvery, kLatest };

struct Outgoing {
    Message message;
    Delivery delivery;
};

}  // namespace tarny
