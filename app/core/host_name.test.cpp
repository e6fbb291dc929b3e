/*
 * Checks host_of and origin_host with tables of inputs and expected hosts. Both tables mix
 * accepted forms with malformed ones, which must give an empty optional.
 */
#include "core/host_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarny {
namespace {

// Becomes an empty optional in the table rows. That differs from an optional holding an empty
// text, so a function returning "" for a missing host would fail.
const std::nullopt_t kNoHost = std::nullopt;

TEST(HostName, HostOfDropsPortBracketsBlanksAndCase) {
    // For example, " [FE80::1]:80 " is trimmed, the brackets yield "FE80::1", the remaining ":80"
    // passes as a port, and lower-casing gives "fe80::1".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"dash.example", "dash.example"},
        {"dash.example:8084", "dash.example"},
        {"Dash.Example", "dash.example"},
        {" kiosk.lan\t", "kiosk.lan"},
        {"KIOSK.LAN:8084", "kiosk.lan"},
        {"kiosk.lan:", "kiosk.lan"},
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.1.20:8084", "192.168.1.20"},
        {"[::1]", "::1"},
        {"[::1]:8084", "::1"},
        {" [FE80::1]:80 ", "fe80::1"},
        {"::1", "::1"},  // an IPv6 address without brackets: no port to take off
        {"FE80::1", "fe80::1"},
        // no host at all
        {"", kNoHost},
        {"  ", kNoHost},
        {":8084", kNoHost},
        {"[]:8084", kNoHost},
        {"[::1", kNoHost},
        {"[::1]junk", kNoHost},
        {"[::1]:80x", kNoHost},
        {"kiosk.lan:abc", kNoHost},
        {"kiosk.lan:80 81", kNoHost},
    };
    for (const auto& [text, host] : cases)
        EXPECT_EQ(host_of(text), host) << '"' << text << '"';
}

TEST(HostName, OriginHostReadsTheAuthorityOfTheAddress) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://dash.example", "dash.example"},
        {"https://DASH.example:5173", "dash.example"},
        {"http://dash.example:5173/page", "dash.example"},
        {"http://[fe80::1]:80", "fe80::1"},
        {"http://[FE80::1]", "fe80::1"},
        {"null", kNoHost},
        {"dash.example", kNoHost},  // no scheme: no origin
        {"://dash.example", kNoHost},
        {"http://", kNoHost},
        {"http://[::1", kNoHost},
        {"http://dash.example:x", kNoHost},
    };
    for (const auto& [origin, host] : cases)
        EXPECT_EQ(origin_host(origin), host) << '"' << origin << '"';
}

}  // namespace
}  // namespace tarny
