// The outgoing queue of one connection: messages wait here while one write is in flight.
// It is bounded, so a browser that stops reading costs a fixed amount of memory and is then
// dropped instead of holding up anybody else.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tarny {

class SendQueue {
  public:
    static constexpr size_t kMaxMessages = 256;
    static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

    // Adds `message`; when a bound would be passed, nothing is added and the reason returned.
    std::optional<std::string> push(std::shared_ptr<const std::string> message);
    const std::shared_ptr<const std::string>& front() const { return messages_.front(); }
    void pop();
    bool empty() const { return messages_.empty(); }
    size_t size() const { return messages_.size(); }
    size_t bytes() const { return bytes_; }

  private:
    std::deque<std::shared_ptr<const std::string>> messages_;
    size_t bytes_ = 0;
};

}  // namespace tarny
