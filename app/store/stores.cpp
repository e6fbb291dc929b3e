/*
 * Keeps the latest collected values and the state of each source's collection in globals, each
 * with its own lock. A store function replaces the value under that value's lock, releases it, and
 * then notes the time under the source-state lock. No function here holds two locks at once, so
 * there is no lock order to observe, but a reader may briefly see a new value before its new time.
 * Run outcomes arrive separately, through the record functions.
 */
#include "store/stores.h"

#include <boost/json/parse.hpp>

#include <mutex>

namespace tarny {

std::map<std::string, WeatherText> global_weather = {{"key", make_weather_text("value")}};
std::shared_mutex mutex_global_weather;
// Starts as an empty string rather than a null pointer, because f_copy_buienradar dereferences it
// unconditionally.
std::shared_ptr<const std::string> global_buienradar = std::make_shared<const std::string>();
std::shared_mutex mutex_global_buienradar;
std::string global_accuracy;
std::shared_mutex mutex_global_accuracy;
SourceStates global_source_states;
std::shared_mutex mutex_global_source_states;

namespace {

// Runs `change` on the source states under their lock.
template <class Change>
void change_source_states(Change change) {
    std::unique_lock lock(mutex_global_source_states);
    // The callback runs with the lock held and must not call anything here that takes it again, as
    // this mutex is not recursive.
    change(global_source_states);
}

void record_run(SourceState& state, bool failed, std::chrono::system_clock::time_point now) {
    state.last_run_failed = failed;
    // A failed run leaves the time of the last good one in place.
    if (!failed) state.last_success = now;
}

}  // namespace

WeatherText make_weather_text(std::string body) {
    boost::system::error_code ec;
    boost::json::parse(body, ec);  // rejects trailing content and invalid UTF-8 in strings
    // The body is moved only after parsing has read it. "{}" is flagged true, the bare word
    // "value" false.
    return WeatherText{std::move(body), !ec};
}

void f_store_weather(const std::string& slug, WeatherText text) {
    {
        std::unique_lock lock(mutex_global_weather);
        global_weather[slug] = std::move(text);
    }
    f_note_weather_stored(slug);
}

void f_note_weather_stored(const std::string& slug) {
    const auto now = std::chrono::system_clock::now();
    change_source_states([&](SourceStates& states) { states.weather[slug].stored_at = now; });
}

SourceStates f_copy_source_states() {
    std::shared_lock lock(mutex_global_source_states);
    return global_source_states;
}

void f_record_weather_run(const std::string& slug, bool failed) {
    const auto now = std::chrono::system_clock::now();
    change_source_states(
        [&](SourceStates& states) { record_run(states.weather[slug], failed, now); });
}

void f_record_radar_run(bool failed) {
    const auto now = std::chrono::system_clock::now();
    change_source_states([&](SourceStates& states) { record_run(states.radar, failed, now); });
}

void f_record_accuracy_run(std::optional<std::int64_t> margin_ms) {
    const auto now = std::chrono::system_clock::now();
    change_source_states([&](SourceStates& states) {
        // What counts is whether a margin is present, not its value, so a measured 0 is a success.
        record_run(states.accuracy, !margin_ms, now);
        if (margin_ms) states.clock_margin_ms = margin_ms;
    });
}

std::string f_copy_accuracy() {
    std::shared_lock lock(mutex_global_accuracy);
    return global_accuracy;
}

std::string f_copy_buienradar() {
    // The temporary pointer keeps the image alive while it is copied, after the lock has been
    // released.
    return *f_share_buienradar();
}

std::shared_ptr<const std::string> f_share_buienradar() {
    std::shared_lock lock(mutex_global_buienradar);
    return global_buienradar;
}

void f_store_accuracy(std::string text) {
    {
        std::unique_lock lock(mutex_global_accuracy);
        global_accuracy = std::move(text);
    }
    const auto now = std::chrono::system_clock::now();
    change_source_states([&](SourceStates& states) { states.accuracy.stored_at = now; });
}

void f_store_buienradar(std::string data_uri) {
    // Built before locking, so writers hold the lock just for a pointer assignment. Readers that
    // already share the old image keep it.
    auto shared = std::make_shared<const std::string>(std::move(data_uri));
    {
        std::unique_lock lock(mutex_global_buienradar);
        global_buienradar = std::move(shared);
    }
    const auto now = std::chrono::system_clock::now();
    change_source_states([&](SourceStates& states) { states.radar.stored_at = now; });
}

void reset_stores() {
    {
        std::unique_lock lock(mutex_global_weather);
        global_weather = {{"key", make_weather_text("value")}};
    }
    f_store_accuracy("");
    f_store_buienradar("");
    // The states must be cleared last, because the two store calls above have just noted new
    // stored times.
    std::unique_lock lock(mutex_global_source_states);
    global_source_states = {};
}

}  // namespace tarny
