// The full-state push on a browser's arrival, bounded. By default an arrival brings the full
// state to every browser (a screen that reconnects refreshes them all), but every arrival
// then costs a radar image per browser: a client that opens and closes connections in a loop
// would flood them all. So arrivals from one client address may broadcast only as a token
// bucket allows; past that, the newcomer gets the state alone.
#pragma once

#include "push/hub.h"
#include "store/settings.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarny {

class ArrivalPush {
  public:
    using Clock = std::chrono::steady_clock;

    // The bucket of each client address: this many broadcasts at once, then one per refill
    // period. A page reconnects at most every 3 s, so a screen's arrivals always broadcast.
    static constexpr int kBurst = 5;
    static constexpr Clock::duration kRefill = std::chrono::seconds(2);
    // How long an address must stay away before its bucket is full again; its entry holds
    // nothing from then on and is dropped.
    static constexpr Clock::duration kRefillAll = kBurst * kRefill;
    // The most addresses tracked at once: a bound on memory however many addresses a client
    // has (an IPv6 prefix holds plenty).
    static constexpr std::size_t kMaxAddresses = 4096;

    // Who gets the full state for one arrival.
    enum class Reach { kEveryone, kNewcomer };

    explicit ArrivalPush(NewConnectionPush mode, std::size_t max_addresses = kMaxAddresses);

    // Decides for one arrival from `client_address` at `now`, and takes its token.
    Reach admit(const std::string& client_address, Clock::time_point now);

    // The "on open" hook: decides, then broadcasts the full state (the newcomer is already
    // registered with the hub, so it is among those reached) or hands it to `connection` alone.
    // Runs on any I/O thread.
    void on_open(const std::shared_ptr<HubClient>& connection, const std::string& client_address,
                 Clock::time_point now = Clock::now());

    // How many addresses the table holds now.
    std::size_t tracked_addresses() const;

  private:
    void drop_full_buckets(Clock::time_point now);

    const NewConnectionPush mode_;
    const std::size_t max_addresses_;
    mutable std::mutex mutex_;
    // Per address, when its bucket is full again: each broadcast moves it one refill period
    // on (from now at the latest), and an arrival may broadcast while it is at most
    // kRefillAll - kRefill ahead, i.e. while a token is left. One time point a bucket, no
    // counting that could drift.
    std::unordered_map<std::string, Clock::time_point> full_again_at_;
    // No entry is full again before this (a lower bound), so a sweep before it finds nothing.
    Clock::time_point earliest_full_again_ = Clock::time_point::max();
    Clock::time_point next_sweep_{};
};

}  // namespace tarny
