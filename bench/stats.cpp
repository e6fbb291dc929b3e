/*
 * Turns what clients received in a push benchmark into figures. The message functions look only at
 * text, while the tracker and the spread recorder gather arrivals first and are queried afterwards
 * from what they stored. The summary sorts its values once and reads percentiles and maximum from
 * that order. Nothing here locks, so threads sharing an object must order their calls themselves.
 */
#include "stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bench {

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    // Rank 0, which p = 0 would give, would make rank - 1 wrap around. For 4 values p = 99 gives
    // ceil(3.96) = 4, the last value.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

Summary summarize(std::vector<double> values) {
    Summary s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.count = values.size();
    s.p50 = percentile(values, 50);
    s.p99 = percentile(values, 99);
    s.max = values.back();
    return s;
}

std::optional<int64_t> parse_time_message(std::string_view text) {
    constexpr std::string_view kPrefix = R"({"time":)";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    int64_t second = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), second);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    std::string_view rest(end, static_cast<size_t>(text.data() + text.size() - end));
    // from_chars stops at the first character that is no digit, so "17x}" yields 17 and is refused
    // only here.
    if (rest != "}" && !rest.starts_with(R"(,"date":)")) return std::nullopt;
    return second;
}

bool is_radar_message(std::string_view text_prefix) {
    return text_prefix.starts_with(R"({"buienradar":)");
}

double lag_ms(int64_t second, std::chrono::system_clock::time_point received) {
    using namespace std::chrono;
    auto named = system_clock::time_point(seconds(second));
    return duration<double, std::milli>(received - named).count();
}

SecondTracker::SecondTracker(int64_t first, int64_t last)
    : first_(first), seen_(last >= first ? static_cast<size_t>(last - first + 1) : 0, 0) {}

void SecondTracker::observe(int64_t second) {
    if (second < first_ || second - first_ >= static_cast<int64_t>(seen_.size())) return;
    // The count before the increment is tested, so three messages for one second add 2.
    if (seen_[static_cast<size_t>(second - first_)]++ > 0) ++repeated_;
}

int64_t SecondTracker::missed() const {
    return std::count(seen_.begin(), seen_.end(), 0u);
}

void PushSpread::record(int64_t key, double received_ms) {
    Arrivals& a = pushes_[key];
    // A new map entry holds zeros, and min would keep that 0 as the first arrival.
    if (a.count == 0) {
        a.first_ms = a.last_ms = received_ms;
    } else {
        a.first_ms = std::min(a.first_ms, received_ms);
        a.last_ms = std::max(a.last_ms, received_ms);
    }
    ++a.count;
}

std::vector<double> PushSpread::spreads_ms(int64_t first, int64_t last, size_t clients,
                                           size_t* incomplete) const {
    std::vector<double> spreads;
    size_t missing = 0;
    auto close_push = [&](const Arrivals& push, int64_t key) {
        if (key < first) return;  // a push before the window, late on some clients
        if (push.count == clients) {
            spreads.push_back(push.last_ms - push.first_ms);
        } else {
            ++missing;
        }
    };
    auto finish = [&] {
        if (incomplete != nullptr) *incomplete = missing;
        return spreads;
    };
    std::optional<Arrivals> push;  // the keys since `push_key` merged
    int64_t push_key = 0;
    // Starts two keys early: with first = 100, a push begun at 99 then takes in its late key 100,
    // which would otherwise open a push of its own.
    for (auto it = pushes_.lower_bound(first - kKeysOfOnePush); it != pushes_.end(); ++it) {
        const Arrivals& a = it->second;
        // The distance is from the push's first key, which stays put: after 100, key 102 joins and
        // 103 does not. Testing this before the window's end lets a push keyed at last keep its
        // late keys.
        if (push && it->first - push_key <= kKeysOfOnePush) {
            push->count += a.count;
            push->first_ms = std::min(push->first_ms, a.first_ms);
            push->last_ms = std::max(push->last_ms, a.last_ms);
            continue;
        }
        if (push) close_push(*push, push_key);
        if (it->first > last) return finish();
        push = a;
        push_key = it->first;
    }
    if (push) close_push(*push, push_key);
    return finish();
}

}  // namespace bench
