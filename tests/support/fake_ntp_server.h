// A fake NTP server on 127.0.0.1 UDP, on an ephemeral port, for tests of the NTP client and
// the clock-accuracy measurement. Each request goes to a responder that the test supplies,
// which decides the answers: none (silence), one, or several, each from the server's own port
// or from a second socket on another port. The responder can be replaced at any time.
// Name lookups can be made to stall or to answer late with a FakeResolver.
#pragma once

#include "collect/ntp.h"
#include "support/ports.h"  // unused_udp_port, for a host where no server answers

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarny::test {

class FakeNtpServer {
  public:
    struct Answer {
        std::string bytes;
        bool from_other_port = false;
    };
    using Responder = std::function<std::vector<Answer>(std::string_view request)>;

    explicit FakeNtpServer(Responder responder);
    ~FakeNtpServer();
    FakeNtpServer(const FakeNtpServer&) = delete;
    FakeNtpServer& operator=(const FakeNtpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the form of the NTP host settings.
    std::string address() const;

    void set_responder(Responder responder);

    // Every request received so far, in order.
    std::vector<std::string> requests() const;
    std::size_t request_count() const;
    // How many datagrams the server has sent (from either port).
    std::size_t answers_sent() const;
    // Waits until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    void serve();

    int socket_ = -1;
    int other_socket_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Responder responder_;
    std::vector<std::string> requests_;
    std::size_t answers_sent_ = 0;

    std::thread thread_;
};

// Stands in for the system's resolver, for the lookups of NTP queries that start while it
// exists. Each lookup records its name and waits until release() (or, when a delay is given,
// until that has passed), then answers `address`, a numeric IP address, for any name, or
// fails with EAI_AGAIN when `address` is empty. Its end releases every waiting lookup, waits
// (a bounded time) until no lookup runs any more and puts the previous resolver back.
class FakeResolver {
  public:
    explicit FakeResolver(std::string address = {},
                          std::chrono::milliseconds delay = std::chrono::milliseconds::zero());
    ~FakeResolver();
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    void release();
    // The names looked up so far, in order.
    std::vector<std::string> names() const;
    // Waits until at least `count` lookups have begun.
    bool wait_for_lookups(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the lookups, which may outlive this
    ntp::Resolver previous_;
};

// The fields of a reply: a valid one unless changed. Times are fixed NTP timestamps, so a
// test's outcome never depends on the local clock.
ntp::Header reply_fields();

// The bytes of a reply to `request`: `fields`, with the request's transmit timestamp copied
// into the origin timestamp (when the request is long enough to carry one).
std::string reply_to(std::string_view request, ntp::Header fields);

}  // namespace tarny::test
