/*
 * These tests check how a host setting is split and how a bad one reaches the caller of the query.
 * The first runs a table of settings through split_host_port and compares either both parts or the
 * error. The second goes through query and expects the same splitting failure to come back as the
 * result's error. Neither needs a server to answer.
 */
#include "collect/ntp.h"

#include <gtest/gtest.h>

namespace tarny::ntp {
namespace {

TEST(NtpHostSetting, SplitsHostAndPort) {
    struct Case {
        const char* setting;
        const char* host;
        const char* port;
        bool ok = true;
    };
    // Colons decide the split: brackets are stripped and set the port apart, while an unbracketed
    // literal with several colons is all host, so "fd00::5:1" keeps its ":1" and gets port 123.
    // Ports must be decimal digits from 1 to 65535, hence 65535 passes and 65536, 0 and "+12"
    // fail.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "123"},
        {"127.0.0.1:1234", "127.0.0.1", "1234"},
        {"host.docker.internal", "host.docker.internal", "123"},
        {"time.example:65535", "time.example", "65535"},
        {"[::1]:123", "::1", "123"},
        {"[::1]:9", "::1", "9"},
        {"[fe80::1%eth0]", "fe80::1%eth0", "123"},
        {"::1", "::1", "123"},
        {"fd00::5:1", "fd00::5:1", "123"},
        {"", "", "", false},
        {":123", "", "", false},
        {"[]:123", "", "", false},
        {"host:", "", "", false},
        {"host:0", "", "", false},
        {"host:65536", "", "", false},
        {"host:123456", "", "", false},
        {"host:ntp", "", "", false},
        {"host:-1", "", "", false},
        {"host:+12", "", "", false},
        {"[::1", "", "", false},
        {"[::1]x", "", "", false},
        {"[::1]:", "", "", false},
    };
    for (const auto& c : cases) {
        HostPort hp = split_host_port(c.setting);
        EXPECT_EQ(hp.error.empty(), c.ok) << c.setting << ": " << hp.error;
        if (c.ok) {
            EXPECT_EQ(hp.host, c.host) << c.setting;
            EXPECT_EQ(hp.port, c.port) << c.setting;
        } else {
            // The error has to quote the setting, so that a message tells which configured value
            // was refused.
            EXPECT_NE(hp.error.find(c.setting), std::string::npos) << hp.error;
        }
    }
}

TEST(NtpHostSetting, AnUnusableSettingFailsTheQueryBeforeAnyTraffic) {
    QueryResult result = query("127.0.0.1:notaport", std::chrono::milliseconds(50));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "address '127.0.0.1:notaport': invalid port");
}

}  // namespace
}  // namespace tarny::ntp
