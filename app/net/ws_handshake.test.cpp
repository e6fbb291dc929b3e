/*
 * Checks which requests may become a WebSocket, and with what status and log text the others are
 * refused. The cases start from browser_handshake(), a complete and acceptable set of headers,
 * which with() and without() alter before request_with() turns it into a request for
 * check_handshake. A refusal can therefore be traced to the altered headers. Separate tests cover
 * how Origin and Host are compared and how a hostile Origin is written to the log.
 */
#include "net/ws_handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace tarny {
namespace {

using Headers = std::vector<std::pair<http::field, std::string>>;

// insert() keeps repeated fields side by side where set() would replace them, so the request
// carries exactly the headers listed, duplicates included.
HttpRequest request_with(const Headers& headers) {
    HttpRequest request{http::verb::get, "/ws", 11};
    for (const auto& [field, value] : headers)
        request.insert(field, value);
    return request;
}

// A browser's handshake as it arrives, before a case changes one header.
Headers browser_handshake() {
    // This set must stay acceptable, since each row relies on everything it does not change being
    // right. It has no Origin, and its Host carries a port so that rows can show that ports are
    // ignored.
    return {{http::field::host, "dash.example:8084"},
            {http::field::connection, "Upgrade"},
            {http::field::upgrade, "websocket"},
            {http::field::sec_websocket_version, "13"},
            {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Removing the field first leaves a single value for it. This also works for a field the base set
// lacks, such as Origin, which is then simply added.
Headers with(http::field field, std::string value) {
    Headers headers = browser_handshake();
    std::erase_if(headers, [&](const auto& h) { return h.first == field; });
    headers.emplace_back(field, std::move(value));
    return headers;
}

// Erasing a field that is not there changes nothing, so a mistyped field would quietly test the
// plain handshake.
Headers without(http::field field) {
    Headers headers = browser_handshake();
    std::erase_if(headers, [&](const auto& h) { return h.first == field; });
    return headers;
}

TEST(WsHandshake, DecidesEachRequestAsTheEndpointAnswersIt) {
    struct Case {
        const char* name;
        Headers headers;
        std::optional<unsigned> status;  // none: upgraded
        const char* problem_start;
    };
    // The key rows fail for different reasons. The short one has 23 characters and fails on
    // length; the 17-byte one has the right 24 characters but decodes to one byte too many; and
    // "!" is outside the base64 alphabet, so decoding stops before 16 bytes.
    // "dash.example.evil.example" shows that hosts are compared whole, not by their beginning.
    const Case cases[] = {
        {"a handshake without Origin", browser_handshake(), std::nullopt, ""},
        {"tokens among others, any case", with(http::field::connection, "keep-alive, UPGRADE"),
         std::nullopt, ""},
        {"upgrade token among others", with(http::field::upgrade, "h2c , WebSocket"), std::nullopt,
         ""},
        {"no Connection", without(http::field::connection), 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token"},
        {"Connection without upgrade", with(http::field::connection, "keep-alive"), 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token"},
        {"a token that only contains upgrade", with(http::field::connection, "upgrades"), 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token"},
        {"no Upgrade", without(http::field::upgrade), 400,
         "websocket: the client is not using the websocket protocol: 'websocket' token"},
        {"no version", without(http::field::sec_websocket_version), 400,
         "websocket: unsupported version"},
        {"version 8", with(http::field::sec_websocket_version, "8"), 400,
         "websocket: unsupported version"},
        {"no key", without(http::field::sec_websocket_key), 400,
         "websocket: not a websocket handshake"},
        {"a key one letter short", with(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ="),
         400, "websocket: not a websocket handshake"},
        {"a key of 17 bytes", with(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZTE="), 400,
         "websocket: not a websocket handshake"},
        {"a key that is no base64",
         with(http::field::sec_websocket_key, "!!!!!!!!!!!!!!!!!!!!!!=="), 400,
         "websocket: not a websocket handshake"},
        {"Origin of this host on another port",
         with(http::field::origin, "http://dash.example:5173"), std::nullopt, ""},
        {"Origin of this host in other case", with(http::field::origin, "https://DASH.example"),
         std::nullopt, ""},
        {"Origin of another host", with(http::field::origin, "http://evil.example"), 403,
         "websocket: request origin not allowed: http://evil.example"},
        {"Origin that only begins like this host",
         with(http::field::origin, "http://dash.example.evil.example"), 403,
         "websocket: request origin not allowed: "},
        {"Origin \"null\"", with(http::field::origin, "null"), 403,
         "websocket: request origin not allowed: null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusal = check_handshake(request_with(c.headers));
        if (!c.status) {
            // The streamed text is evaluated only when the expectation fails, and then `refusal`
            // does hold a value.
            EXPECT_FALSE(refusal) << refusal->problem;
            continue;
        }
        // ASSERT, not EXPECT, because the next lines dereference `refusal`.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(static_cast<unsigned>(refusal->status), *c.status);
        // The table gives only the beginning of each text, enough to tell which check refused the
        // request.
        EXPECT_TRUE(refusal->problem.starts_with(c.problem_start)) << refusal->problem;
    }
}

// The Origin's host and the Host header's are read by one parser: blanks and case do not
// matter on either side, and a value that names no host never matches.
TEST(WsHandshake, OriginAndHostAreComparedAsHosts) {
    struct Case {
        const char* host;
        const char* origin;
        bool upgraded;
    };
    const Case cases[] = {
        {" dash.example:8084 ", "http://dash.example", true},
        {"[fe80::1]:8084", "http://[FE80::1]:5173", true},
        {"[::1]:8084", "http://[::1]", true},
        {"[::1", "http://[::1]", false},  // an unclosed bracket names no host
        {"", "http://", false},
        {"dash.example", "dash.example", false},  // an Origin is an address with a scheme
        {"null", "null", false},
        {"dash.example:x", "http://dash.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.origin);
        Headers headers = with(http::field::host, c.host);
        // Appended directly, which adds no duplicate because the base set has no Origin.
        headers.emplace_back(http::field::origin, c.origin);
        auto refusal = check_handshake(request_with(headers));
        EXPECT_EQ(!refusal, c.upgraded);
        if (refusal) {
            // 403 and not 400 shows that the handshake itself was accepted and the host comparison
            // refused it, even for an empty or malformed Host.
            EXPECT_EQ(static_cast<unsigned>(refusal->status), 403u);
        }
    }
}

TEST(WsHandshake, TheOriginInTheLogLineCannotForgeALine) {
    // The Origin ends in a terminal sequence that erases the current line and in a delete
    // character. Written raw, they could hide the log entry from someone reading it in a terminal.
    auto refusal =
        check_handshake(request_with(with(http::field::origin, "http://evil.example\x1b[2K\x7f")));
    ASSERT_TRUE(refusal);
    // The doubled backslashes stand for single ones: the log text must hold the four visible
    // characters \x1b in place of the one control byte. The printable "[2K" after it stays as it
    // is.
    EXPECT_EQ(refusal->problem,
              "websocket: request origin not allowed: http://evil.example\\x1b[2K\\x7f");
}

}  // namespace
}  // namespace tarny
