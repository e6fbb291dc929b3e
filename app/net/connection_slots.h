// The server's count of open connections, HTTP and WebSocket together, against its cap. Each
// accepted connection holds one slot for its whole life, whichever session carries it: the
// slot moves from the HTTP session to the WebSocket session on an upgrade and is given back
// when the last of them lets go of the socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tarny {

class ConnectionSlots {
  public:
    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

    // One slot for a new connection; false when all are taken.
    bool try_take() {
        std::size_t open = open_.load(std::memory_order_relaxed);
        do {
            if (open >= capacity_) return false;
        } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
        return true;
    }
    void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }

    std::size_t open() const { return open_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    std::atomic<std::size_t> open_{0};
};

// A taken slot, given back when the last holder of the connection ends.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
    ~ConnectionSlot() { release(); }
    ConnectionSlot(ConnectionSlot&& other) noexcept : slots_(std::move(other.slots_)) {}
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            slots_ = std::move(other.slots_);
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  private:
    void release() {
        if (slots_) slots_->give_back();
        slots_.reset();
    }
    std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace tarny
