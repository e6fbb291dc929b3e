// The collected values, each a process-wide store beside its own reader-writer lock. Writers
// replace a value with the lock held exclusively; readers hold it shared only to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tarny {

// One weather point's latest response body, kept byte for byte, and whether it is exactly one
// JSON value (decided once when stored: only such texts may be placed bare in a push message).
struct WeatherText {
    std::string text;
    bool is_json_value = false;
};

WeatherText make_weather_text(std::string body);

extern std::map<std::string, WeatherText> global_weather;  // slug -> latest text
extern std::shared_mutex mutex_global_weather;

// The latest radar image as a data URI, empty until the first. Shared and never changed in
// place, so a push reads it without copying a few hundred kilobytes.
extern std::shared_ptr<const std::string> global_buienradar;
extern std::shared_mutex mutex_global_buienradar;

extern std::string global_accuracy;  // clock error margin in ms, "9901", "9902", or empty
extern std::shared_mutex mutex_global_accuracy;

// Sets one slug's entry under the weather lock.
void f_store_weather(const std::string& slug, WeatherText text);
// Copies under the shared lock.
std::string f_copy_accuracy();
std::string f_copy_buienradar();
std::shared_ptr<const std::string> f_share_buienradar();
void f_store_accuracy(std::string text);
void f_store_buienradar(std::string data_uri);

// What is known of one source's collection: when it last stored a value (set by the store
// functions themselves), and how its runs went (set by its collector): whether the last one
// failed, and when the last one that did not fail ended.
struct SourceState {
    std::optional<std::chrono::system_clock::time_point> stored_at;
    std::optional<std::chrono::system_clock::time_point> last_success;
    bool last_run_failed = false;
};

struct SourceStates {
    std::map<std::string, SourceState> weather;  // slug -> state
    SourceState radar;
    SourceState accuracy;
    // The margin in milliseconds of the last accuracy run that gave one, measured at
    // `accuracy.last_success`; kept through the failed runs after it.
    std::optional<std::int64_t> clock_margin_ms;
};

extern SourceStates global_source_states;
extern std::shared_mutex mutex_global_source_states;

SourceStates f_copy_source_states();
// The outcome of one source's last run.
void f_record_weather_run(const std::string& slug, bool failed);
void f_record_radar_run(bool failed);
// An accuracy run gave `margin_ms`, or (empty) failed.
void f_record_accuracy_run(std::optional<std::int64_t> margin_ms);
// Notes that `slug`'s value was stored now, for writers that set `global_weather` themselves.
void f_note_weather_stored(const std::string& slug);

// Puts every store back to its value at process start (tests run many servers in one process).
void reset_stores();

}  // namespace tarny
