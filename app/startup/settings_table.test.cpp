#include "startup/settings_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarny {
namespace {

// Sets (or, given nullopt, unsets) one variable for the test, and restores it afterwards.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(Settings, TheTableGivesTheBuiltInValuesAndNamesEachVariableOnce) {
    // Reading every default must give the values that the server holds before it reads them,
    // which the in-process tests run with.
    Settings read;
    for (const SettingRow& row : settings_table()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.read(read, row.default_value), "");
        EXPECT_FALSE(row.description.empty());
    }
    EXPECT_TRUE(read == Settings{});
    std::set<std::string> names;
    for (const SettingRow& row : settings_table())
        names.insert(row.name);
    EXPECT_EQ(names.size(), settings_table().size());
}

// An empty value keeps an address's default, except for the NTP fallback, where it turns
// the fallback query off (a Debian host sets it so; a container keeps the default).
TEST(Settings, EmptyKeepsTheDefaultButTurnsTheNtpFallbackOff) {
    const Settings defaults;
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string Settings::*field;
        std::string expected;
    };
    const Case cases[] = {
        {"TARNY_NTP_FALLBACK_HOST", std::nullopt, &Settings::ntp_fallback_host,
         "host.docker.internal"},
        {"TARNY_NTP_FALLBACK_HOST", "", &Settings::ntp_fallback_host, ""},
        {"TARNY_NTP_FALLBACK_HOST", "10.0.0.1:1123", &Settings::ntp_fallback_host, "10.0.0.1:1123"},
        {"TARNY_NTP_HOST", "", &Settings::ntp_host, defaults.ntp_host},
        {"TARNY_NTP_HOST", "127.0.0.1:1123", &Settings::ntp_host, "127.0.0.1:1123"},
        {"TARNY_RADAR_SERVICE_BASE_URL", "", &Settings::radar_service_base_url,
         defaults.radar_service_base_url},
        {"TARNY_OPEN_METEO_BASE_URL", "http://127.0.0.1:9", &Settings::open_meteo_base_url,
         "http://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(unset)"));
        ScopedVariable variable(c.name, c.value);
        EXPECT_EQ(read_settings_from_environment().settings.*c.field, c.expected);
    }
}

TEST(Settings, NewConnectionPushTakesTwoValuesAndRefusesOthers) {
    struct Case {
        std::optional<std::string> value;
        NewConnectionPush expected;
        bool valid;
    };
    const Case cases[] = {
        {std::nullopt, NewConnectionPush::kEveryone, true},
        {"", NewConnectionPush::kEveryone, true},
        {"everyone", NewConnectionPush::kEveryone, true},
        {"newcomer", NewConnectionPush::kNewcomer, true},
        {"Newcomer", NewConnectionPush::kEveryone, false},
        {"none", NewConnectionPush::kEveryone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedVariable variable("TARNY_NEW_CONNECTION_PUSH", c.value);
        SettingsResult result = read_settings_from_environment();
        EXPECT_EQ(result.ok(), c.valid) << result.error;
        if (c.valid) {
            EXPECT_EQ(result.settings.new_connection_push, c.expected);
        } else {
            EXPECT_NE(result.error.find("TARNY_NEW_CONNECTION_PUSH"), std::string::npos);
            EXPECT_NE(result.error.find(*c.value), std::string::npos);
        }
    }
}

TEST(Settings, AllowedHostsAreAListWithoutBlanksOrCase) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {" , ,", {}},
        {"kiosk.lan", {"kiosk.lan"}},
        {"Kiosk.LAN, 192.168.1.20 ,,[::1]", {"kiosk.lan", "192.168.1.20", "::1"}},
        {"FE80::1,[FE80::2]:8084", {"fe80::1", "fe80::2"}},
        {"kiosk.lan:8084", {"kiosk.lan"}},  // read as a Host header: the port is not the host's
        {"[::1", {""}},  // names no host: an entry that matches nothing, not "any"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedVariable variable("TARNY_ALLOWED_HOSTS", c.value);
        EXPECT_EQ(read_settings_from_environment().settings.allowed_hosts, c.expected);
    }
}

}  // namespace
}  // namespace tarny
