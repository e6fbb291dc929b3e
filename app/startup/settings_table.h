// The TARNY_* variables that override the settings, read once at start-up.
#pragma once

#include "store/settings.h"

#include <string>

namespace tarny {

struct SettingsResult {
    Settings settings;
    std::string error;  // the fatal message; empty when every value was valid
    bool ok() const { return error.empty(); }
};

// The built-in settings, each replaced by its TARNY_* variable when that is set and not empty;
// TARNY_NTP_FALLBACK_HOST set and empty turns the fallback query off.
SettingsResult read_settings_from_environment();

}  // namespace tarny
