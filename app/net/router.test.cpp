/*
 * Checks routing, the host list, failure recovery, set-up output and target decoding by calling
 * the router directly, with no socket or server. Most tests walk a table of cases, with a trace
 * naming the case that failed. The router prints while it is being set up, so the tests capture
 * standard output around that step. Google Test allows one capture of a stream at a time, so each
 * must be ended before the next begins.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarny {
namespace {

// The 11 is Beast's form of HTTP/1.1. No Host header is set, which passes as long as the router's
// host list is empty.
HttpRequest request(http::verb method, std::string target) {
    return HttpRequest{method, target, 11};
}

// Two routes and a fallback that says which path and query reached it.
Router sample_router() {
    // Keeps the set-up lines out of the test output. The capture ends before the return, so a
    // caller can start its own.
    testing::internal::CaptureStdout();
    Router router;
    router.get(
        "/a",
        [](const RequestContext&) { return Reply::text(http::status::ok, "text/plain", "A"); },
        "aHandler");
    router.get(
        "/b",
        [](const RequestContext&) { return Reply::text(http::status::ok, "text/plain", "B"); },
        "bHandler");
    router.fallback(
        [](const RequestContext& c) {
            // The "?" is added even when there is no query, so "/A" is expected as "fallback /A?".
            return Reply::text(http::status::ok, "text/plain",
                               "fallback " + c.path + "?" + c.query);
        },
        "fallbackHandler");
    testing::internal::GetCapturedStdout();
    return router;
}

TEST(Router, MatchesExactGetPathsAndSendsEverythingElseToTheFallback) {
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* body;
        const char* location;
    };
    // The near misses show that matching is exact: "/A" differs in case, "/ab" only starts with a
    // route, and "/a//" has one slash too many for the redirect. A POST to "/a/" skips both the
    // routes and the redirect, so it lands in the fallback.
    const Case cases[] = {
        {http::verb::get, "/a", 200, "A", ""},
        {http::verb::get, "/b?x=1", 200, "B", ""},
        {http::verb::get, "/%61", 200, "A", ""},  // matched on the decoded path
        {http::verb::get, "http://host:8084/a?q", 200, "A", ""},
        {http::verb::get, "http://host", 200, "fallback /?", ""},
        {http::verb::get, "/A", 200, "fallback /A?", ""},
        {http::verb::get, "/ab", 200, "fallback /ab?", ""},
        {http::verb::get, "/a//", 200, "fallback /a//?", ""},
        {http::verb::get, "//a", 200, "fallback //a?", ""},
        {http::verb::head, "/a", 200, "A", ""},  // HEAD as GET; the body is left out later
        {http::verb::head, "/a/", 301, "<a href=\"/a\">Moved Permanently</a>.\n\n", "/a"},
        {http::verb::post, "/a/", 200, "fallback /a/?", ""},
        {http::verb::get, "/c?k=%20v", 200, "fallback /c?k=%20v", ""},
        // one trailing slash on a route is corrected, the query kept
        {http::verb::get, "/a/", 301, "<a href=\"/a\">Moved Permanently</a>.\n\n", "/a"},
        {http::verb::get, "/b/?x=1&y", 301, "<a href=\"/b?x=1&amp;y\">Moved Permanently</a>.\n\n",
         "/b?x=1&y"},
        // the query stands in the page's markup escaped, in the header as it came
        {http::verb::get, "/a/?\"><script>alert('x')</script>", 301,
         "<a href=\"/a?&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\">Moved "
         "Permanently</a>.\n\n",
         "/a?\"><script>alert('x')</script>"},
        // a target that cannot be decoded reaches no handler
        {http::verb::get, "/%zz", 400, "400 Bad Request", ""},
        {http::verb::get, "/a%2", 400, "400 Bad Request", ""},
        {http::verb::get, "*", 400, "400 Bad Request", ""},
    };
    // One router serves all cases, as handle() is const and leaves no state behind for the next
    // one.
    const Router router = sample_router();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpRequest r = request(c.method, c.target);
        Reply reply = router.handle(r);
        EXPECT_EQ(static_cast<unsigned>(reply.status), c.status);
        EXPECT_EQ(reply.body, c.body);
        // Beast gives an empty value for a field that is not set, so the "" in the table also
        // checks that no Location was sent.
        EXPECT_EQ(reply.headers[http::field::location], c.location);
    }
}

TEST(Router, AllowedHostsAnswerEveryOtherHost421BeforeAnyRoute) {
    struct Case {
        std::vector<std::string> allowed;
        // An absent header and an empty one are separate cases, because the router rejects them at
        // different points: the first when the field is not found, the second when its value
        // matches no entry.
        std::optional<std::string> host;  // the Host header; none when absent
        unsigned status;
    };
    const std::vector<std::string> kiosk = {"kiosk.lan", "192.168.1.20", "::1"};
    const Case cases[] = {
        {{}, "anything.example", 200},
        {{}, std::nullopt, 200},
        {kiosk, "kiosk.lan", 200},
        {kiosk, "KIOSK.LAN:8084", 200},
        {kiosk, " kiosk.lan ", 200},
        {kiosk, "192.168.1.20:8084", 200},
        {kiosk, "[::1]:8084", 200},
        {kiosk, "[::1]", 200},
        {kiosk, "rebound.example:8084", 421},
        {kiosk, "kiosk.lan.rebound.example", 421},
        {kiosk, "192.168.1.2", 421},
        {kiosk, "[::2]:8084", 421},
        {kiosk, "[::1", 421},
        {kiosk, "kiosk.lan:abc", 421},  // names no host: a port is digits
        {kiosk, "[::1]junk", 421},
        {{"[::1"}, "[::1", 421},  // an entry that names no host matches nothing
        {kiosk, "", 421},
        {kiosk, std::nullopt, 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)") + " against " + std::to_string(c.allowed.size()));
        // A new router for each case, so no host list or "/ws" route is left over from the one
        // before.
        Router router = sample_router();
        testing::internal::CaptureStdout();
        // The empty callback is enough, because the router hands it on in the reply without
        // running it.
        router.get(
            "/ws", [](const RequestContext&) { return Reply::websocket_upgrade({}); }, "wsHandler");
        testing::internal::GetCapturedStdout();
        router.allow_hosts(c.allowed);
        // One target for a plain route, one for the upgrade and one for the fallback, so a refusal
        // is shown to come before all three.
        for (const char* target : {"/a", "/ws", "/elsewhere"}) {
            HttpRequest r = request(http::verb::get, target);
            if (c.host) r.set(http::field::host, *c.host);
            Reply reply = router.handle(r);
            // a handshake from an allowed host is let through, a refused one is no upgrade
            const bool upgrades = c.status == 200 && target == std::string("/ws");
            // The table's 200 stands for "let through", which for "/ws" means 101. With the host
            // "kiosk.lan" the three targets give 200, 101 and 200; with "rebound.example:8084"
            // they give 421 three times.
            EXPECT_EQ(static_cast<unsigned>(reply.status), upgrades ? 101u : c.status) << target;
            EXPECT_EQ(reply.upgrade_to_websocket, upgrades);
        }
    }
}

TEST(Router, AFailingHandlerIsAnswered500AndLoggedOnStandardError) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* log_end;
    };
    // The int does not derive from std::exception, so it reaches the catch-all branch, whose log
    // line has no message to show.
    const Case cases[] = {
        {"an exception", [] { throw std::runtime_error("boom"); },
         "[tarny-router] recovered from a failure in a handler: boom\n"},
        {"anything else thrown", [] { throw 42; },
         "[tarny-router] recovered from a failure in a handler\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This capture stays open while the requests run, so that the check below can show the
        // failure was not reported on standard output.
        testing::internal::CaptureStdout();
        Router router;
        // The lambdas hold `c` by reference, which works because the router does not outlive this
        // pass of the loop.
        router.get(
            "/fails",
            [&](const RequestContext&) -> Reply {
                c.fail();
                // Not reached, as both cases throw; it gives the lambda a value to return.
                return {};
            },
            "failingHandler");
        router.fallback(
            [&](const RequestContext&) -> Reply {
                c.fail();
                return {};
            },
            "failingFallback");
        testing::internal::CaptureStderr();
        // The first target fails in a route and the second in the fallback, which gives the two
        // log lines counted below.
        for (const char* target : {"/fails", "/elsewhere"}) {
            HttpRequest r = request(http::verb::get, target);
            Reply reply = router.handle(r);
            EXPECT_EQ(reply.status, http::status::internal_server_error);
            EXPECT_EQ(reply.body, "500 Internal Server Error");
            EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
        }
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("recovered"), std::string::npos);
        // one line each, ending as it should
        size_t first_end = errors.find('\n');
        ASSERT_NE(first_end, std::string::npos) << errors;
        // Lines begin with a timestamp that changes from run to run, so just their ends are
        // compared. The + 1 keeps the newline, which `log_end` includes.
        EXPECT_TRUE(errors.substr(0, first_end + 1).ends_with(c.log_end)) << errors;
        EXPECT_TRUE(errors.ends_with(c.log_end)) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
    }
}

TEST(Router, SetUpWritesOneLinePerRoute) {
    testing::internal::CaptureStdout();
    Router router;
    router.get(
        "/ws", [](const RequestContext&) { return Reply{}; }, "wsHandler");
    router.fallback([](const RequestContext&) { return Reply{}; }, "spaFallbackHandler");
    // The path column is 25 wide: "/ws" is followed by 22 spaces of padding, then the one before
    // the arrow. The handlers are not called here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[tarny-router] GET    /ws                       --> wsHandler\n"
              "[tarny-router] *      (no route taken)          --> spaFallbackHandler\n");
}

TEST(DecodeRequestTarget, SplitsDecodedPathFromRawQuery) {
    // The fields are std::string, not C strings, so that the path decoded from "%00" can hold a
    // zero byte; its case gives the length 4 for the same reason.
    struct Case {
        std::string target;
        bool decodes;
        std::string path;
        std::string query;
    };
    const Case cases[] = {
        {"/", true, "/", ""},
        {"/a%20b/%2F?q=%20&r", true, "/a b//", "q=%20&r"},
        {"/a?b?c", true, "/a", "b?c"},
        {"/?", true, "/", ""},
        {"/%00x%7e", true, std::string("/\0x~", 4), ""},
        {"https://h:1/p/q?x", true, "/p/q", "x"},
        {"http://h?x", true, "/", ""},
        {"/%", false, "", ""},
        {"/%4", false, "", ""},
        {"/%g0", false, "", ""},
        {"h/p", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Filled beforehand to show that old content is cleared: for "/" the query must come back
        // empty, not "stale".
        std::string path = "stale", query = "stale";
        ASSERT_EQ(decode_request_target(c.target, path, query), c.decodes);
        // What a failed call leaves behind is not checked, as it varies: "h/p" leaves both strings
        // as they were, while "/%" has already emptied the query and put "/" in the path.
        if (!c.decodes) continue;
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(query, c.query);
    }
}

}  // namespace
}  // namespace tarny
