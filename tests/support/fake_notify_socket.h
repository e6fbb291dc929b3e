// The service manager's end of the notify protocol: a datagram socket bound to a fresh path or
// abstract name, whose address a test hands over as $NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarny::test {

class FakeNotifySocket {
  public:
    explicit FakeNotifySocket(bool abstract = false);
    ~FakeNotifySocket();
    FakeNotifySocket(const FakeNotifySocket&) = delete;
    FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

    // What $NOTIFY_SOCKET says: the path, or "@" and the abstract name.
    const std::string& address() const { return address_; }

    // The next datagram, or nothing when none comes within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Every datagram that comes until none has come for `quiet`.
    std::vector<std::string> received(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

  private:
    int fd_ = -1;
    std::string address_;
    std::optional<std::string> path_;
};

}  // namespace tarny::test
