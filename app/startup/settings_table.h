// The TARNY_* variables that override the settings: one table of every variable, its default
// and what it does, from which the environment is read once at start-up and against which the
// documents that list the variables are checked.
#pragma once

#include "store/settings.h"

#include <span>
#include <string>
#include <string_view>

namespace tarny {

struct SettingRow {
    const char* name;                // the environment variable
    std::string_view default_value;  // as the variable would give it
    std::string_view description;    // what it does, in a line
    // Takes `value` into `settings`; the fatal message when the value is not allowed.
    std::string (*read)(Settings& settings, std::string_view value);
    // Set and empty is a value of its own; otherwise an empty variable keeps the default.
    bool empty_is_a_value = false;
};

std::span<const SettingRow> settings_table();

struct SettingsResult {
    Settings settings;
    std::string error;  // the fatal message; empty when every value was valid
    bool ok() const { return error.empty(); }
};

// Each row's variable when it is set (and not empty, unless empty is a value), its default
// otherwise.
SettingsResult read_settings_from_environment();

}  // namespace tarny
