#include "push/arrival_push.h"

#include "push/full_state.h"

#include <algorithm>

namespace tarny {

ArrivalPush::ArrivalPush(NewConnectionPush mode, std::size_t max_addresses)
    : mode_(mode), max_addresses_(max_addresses) {}

ArrivalPush::Reach ArrivalPush::admit(const std::string& client_address, Clock::time_point now) {
    if (mode_ == NewConnectionPush::kNewcomer) return Reach::kNewcomer;
    std::lock_guard lock(mutex_);
    // A sweep walks the whole table: it runs only once some bucket may be full again, and
    // then at once when the table is full, otherwise at most once per refill-all period.
    const bool full = full_again_at_.size() >= max_addresses_;
    if (now >= earliest_full_again_ && (full || now >= next_sweep_)) drop_full_buckets(now);

    auto entry = full_again_at_.find(client_address);
    if (entry == full_again_at_.end()) {
        // The table is full of addresses that all arrived within the last 10 seconds: an
        // attack or a crowd, whichever it is, broadcasting for yet another address is the
        // amplification this bounds. The newcomer still gets the state, the others have it
        // from the main loop within 5 seconds, and addresses already tracked (the screens
        // that were there before) keep their own buckets.
        if (full_again_at_.size() >= max_addresses_) return Reach::kNewcomer;
        entry = full_again_at_.emplace(client_address, now).first;
    }
    const Clock::time_point from = std::max(entry->second, now);
    if (from - now > kRefillAll - kRefill) return Reach::kNewcomer;  // no token left
    entry->second = from + kRefill;
    earliest_full_again_ = std::min(earliest_full_again_, entry->second);
    return Reach::kEveryone;
}

void ArrivalPush::drop_full_buckets(Clock::time_point now) {
    earliest_full_again_ = Clock::time_point::max();
    std::erase_if(full_again_at_, [&](const auto& entry) {
        if (entry.second <= now) return true;
        earliest_full_again_ = std::min(earliest_full_again_, entry.second);
        return false;
    });
    next_sweep_ = now + kRefillAll;
}

void ArrivalPush::on_open(const std::shared_ptr<HubClient>& connection,
                          const std::string& client_address, Clock::time_point now) {
    // Decided under the lock, sent without it: a broadcast takes the hub's lock and visits
    // every browser, and other arrivals must not wait behind it.
    if (admit(client_address, now) == Reach::kEveryone) {
        f_websock_send_TickerC_5sec();
    } else {
        send_full_state_to(*connection);
    }
}

std::size_t ArrivalPush::tracked_addresses() const {
    std::lock_guard lock(mutex_);
    return full_again_at_.size();
}

}  // namespace tarny
