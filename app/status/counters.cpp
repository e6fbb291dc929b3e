/*
 * Keeps the process's tallies in namespace-level atomics, which the count and note functions
 * update and read_counters copies into plain values. Enum values serve as array positions, so each
 * enum and its array of names must keep the same order. push_kind_of picks the kind of a pushed
 * text by looking at its first member name, without parsing the JSON. No lock joins the counters,
 * so a copy taken during updates may hold one counter from before an event and another from after
 * it.
 */
#include "status/counters.h"

namespace tarny {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Taking seconds as a double lets fractional bounds such as 2.5s convert implicitly; that one
// becomes 2500000000.
constexpr std::int64_t ns(std::chrono::duration<double> seconds) {
    return std::chrono::duration_cast<nanoseconds>(seconds).count();
}

// Collector runs take from milliseconds (a local service) to the NTP measurement's two limits
// of 5 seconds and a name lookup.
constexpr std::array<std::int64_t, 11> kRunBounds = {ns(10ms),  ns(25ms),  ns(50ms), ns(100ms),
                                                     ns(250ms), ns(500ms), ns(1s),   ns(2.5s),
                                                     ns(5s),    ns(10s),   ns(30s)};
// A time message normally leaves within a fraction of a millisecond of its second; a busy
// machine or a loop held up shows as tens or hundreds of milliseconds.
constexpr std::array<std::int64_t, 13> kLatenessBounds = {
    ns(100us), ns(250us), ns(500us), ns(1ms),   ns(2.5ms), ns(5ms), ns(10ms),
    ns(25ms),  ns(50ms),  ns(100ms), ns(250ms), ns(500ms), ns(1s)};

// Means "no time message yet" in the two atomics that start with it; read_counters turns it into
// an empty optional.
constexpr std::int64_t kNone = -1;

std::array<std::atomic<std::uint64_t>, kPushKindNames.size()> messages_sent{};
std::array<std::atomic<std::uint64_t>, kDropReasonNames.size()> browsers_dropped{};
std::array<std::atomic<std::uint64_t>, kCollectorNames.size()> runs_ok{};
std::array<std::atomic<std::uint64_t>, kCollectorNames.size()> runs_failed{};
// One histogram for each collector, built in place because atomics cannot be copied. Histogram has
// no default constructor, so a new collector needs another initialiser here.
std::array<Histogram<kRunBounds.size()>, kCollectorNames.size()> run_durations = {
    Histogram(kRunBounds), Histogram(kRunBounds), Histogram(kRunBounds), Histogram(kRunBounds)};
Histogram<kLatenessBounds.size()> time_message_lateness(kLatenessBounds);
std::atomic<std::int64_t> last_time_message{kNone};
std::atomic<std::int64_t> last_time_message_sent_ns{kNone};  // steady clock, since its epoch
std::atomic<std::uint64_t> connections_refused{0};

// Both clocks are read during static initialisation, so a static initialiser in another source
// file must not rely on them: it may run first.
const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
const std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();

template <class Enum>
std::size_t index(Enum value) {
    return static_cast<std::size_t>(value);
}

// Whether `message` begins with the object opening and the member name `name`.
bool first_member_is(std::string_view message, std::string_view name) {
    return message.size() > name.size() + 4 && message.starts_with("{\"") &&
           message.substr(2, name.size()) == name && message.substr(2 + name.size(), 2) == "\":";
}

}  // namespace

PushKind push_kind_of(std::string_view message) {
    if (first_member_is(message, "time")) {
        // The date member is searched for with its leading comma and no blanks, so
        // {"time":1,"date":"x"} gives kDate and {"time":1} gives kTime.
        return message.find(R"(,"date":)") == std::string_view::npos ? PushKind::kTime
                                                                     : PushKind::kDate;
    }
    if (first_member_is(message, "accuracy")) return PushKind::kAccuracy;
    if (first_member_is(message, "buienradar")) return PushKind::kRadar;
    for (std::string_view name : {"platform_os", "platform_arch", "platform_version"})
        if (first_member_is(message, name)) return PushKind::kPlatform;
    for (std::string_view name : {"external_data_method", "external_data_url"})
        if (first_member_is(message, name)) return PushKind::kDataSource;
    // Whatever matched nothing above ends here, an empty text included.
    return PushKind::kWeather;
}

void count_message_sent(PushKind kind) {
    messages_sent[index(kind)].fetch_add(1, std::memory_order_relaxed);
}

void count_browser_dropped(DropReason reason) {
    browsers_dropped[index(reason)].fetch_add(1, std::memory_order_relaxed);
}

void count_collector_run(Collector collector, bool failed, nanoseconds duration) {
    (failed ? runs_failed : runs_ok)[index(collector)].fetch_add(1, std::memory_order_relaxed);
    // Failed runs are timed too, so the histogram covers both outcomes.
    run_durations[index(collector)].observe(duration);
}

void note_time_message(std::int64_t second, nanoseconds lateness,
                       std::chrono::steady_clock::time_point sent) {
    // A bound belongs to its own bucket: 3ms is above 2.5ms and within 5ms, so it counts under
    // 5ms, as exactly 5ms would.
    time_message_lateness.observe(lateness);
    // This store and the next are separate, so a reader may see the new second with the previous
    // sending time. Code that uses both must not assume that they belong to the same message.
    last_time_message.store(second, std::memory_order_relaxed);
    last_time_message_sent_ns.store(
        std::chrono::duration_cast<nanoseconds>(sent.time_since_epoch()).count(),
        std::memory_order_relaxed);
}

void count_connection_refused() {
    connections_refused.fetch_add(1, std::memory_order_relaxed);
}

CounterValues read_counters() {
    CounterValues values;
    for (std::size_t i = 0; i < messages_sent.size(); ++i)
        values.messages_sent[i] = messages_sent[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < browsers_dropped.size(); ++i)
        values.browsers_dropped[i] = browsers_dropped[i].load(std::memory_order_relaxed);
    // The three collector arrays have the same size, so one index serves them all.
    for (std::size_t i = 0; i < kCollectorNames.size(); ++i) {
        values.runs_ok[i] = runs_ok[i].load(std::memory_order_relaxed);
        values.runs_failed[i] = runs_failed[i].load(std::memory_order_relaxed);
        values.run_durations[i] = run_durations[i].read();
    }
    values.time_message_lateness = time_message_lateness.read();
    // Loaded once into a local, so the value tested is the value stored even if a new message
    // arrives in between.
    if (std::int64_t second = last_time_message.load(std::memory_order_relaxed); second != kNone) {
        values.last_time_message = second;
    }
    if (std::int64_t sent = last_time_message_sent_ns.load(std::memory_order_relaxed);
        sent != kNone) {
        // Rebuilds the time point from the nanoseconds since the steady clock's epoch that
        // note_time_message stored; the number has no meaning outside this process's clock.
        values.last_time_message_sent = std::chrono::steady_clock::time_point(nanoseconds(sent));
    }
    values.connections_refused = connections_refused.load(std::memory_order_relaxed);
    return values;
}

std::chrono::steady_clock::time_point process_started() {
    return started;
}

std::chrono::system_clock::time_point process_start_time() {
    return start_time;
}

}  // namespace tarny
