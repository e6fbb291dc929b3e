// Figures of a push benchmark run: time-message lag, missed and repeated seconds per client,
// and the spread of one full-state push across clients. Pure computation, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace bench {

// count, median, 99th percentile and maximum; percentiles by nearest rank. All zero when empty.
struct Summary {
    size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// The nearest-rank percentile `p` (0 < p <= 100) of `sorted`, which must be ascending.
double percentile(const std::vector<double>& sorted, double p);
Summary summarize(std::vector<double> values);

// The second that a time message names: {"time":N} or {"time":N,"date":N}; nothing otherwise.
std::optional<int64_t> parse_time_message(std::string_view text);
bool is_radar_message(std::string_view text_prefix);

// How late a time message naming `second` arrived at `received`, in milliseconds.
double lag_ms(int64_t second, std::chrono::system_clock::time_point received);

// Which seconds of [first, last] one client saw: every second not seen is missed, every time
// message beyond the first for a second is repeated. Seconds outside the range are ignored.
class SecondTracker {
  public:
    SecondTracker(int64_t first, int64_t last);
    void observe(int64_t second);
    int64_t missed() const;
    int64_t repeated() const { return repeated_; }

  private:
    int64_t first_;
    std::vector<uint32_t> seen_;
    int64_t repeated_ = 0;
};

// Arrival times of the radar message of each full-state push, across clients. A push is known
// by the last whole second that each client was told before it. A time message may overtake
// a push's messages that wait unwritten on a slow connection, so one push's key can be a
// second or two later on some clients than on others: keys within kKeysOfOnePush seconds of
// the first key of a push belong to it (pushes are 5 s apart).
class PushSpread {
  public:
    static constexpr int64_t kKeysOfOnePush = 2;
    void record(int64_t key, double received_ms);
    // Last minus first arrival of every push with a first key in [first, last] that reached
    // exactly `clients` clients; pushes that reached fewer (or more) are counted in
    // `incomplete`.
    std::vector<double> spreads_ms(int64_t first, int64_t last, size_t clients,
                                   size_t* incomplete) const;

  private:
    struct Arrivals {
        size_t count = 0;
        double first_ms = 0;
        double last_ms = 0;
    };
    std::map<int64_t, Arrivals> pushes_;
};

}  // namespace bench
