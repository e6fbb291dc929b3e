#include "net/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarny {
namespace {

HttpRequest request(http::verb method, std::string target) {
    return HttpRequest{method, target, 11};
}

// Two routes and a fallback that says which path and query reached it.
Router sample_router() {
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
        {http::verb::get, "/b/?x=1&y", 301, "<a href=\"/b?x=1&y\">Moved Permanently</a>.\n\n",
         "/b?x=1&y"},
        // a target that cannot be decoded reaches no handler
        {http::verb::get, "/%zz", 400, "400 Bad Request", ""},
        {http::verb::get, "/a%2", 400, "400 Bad Request", ""},
        {http::verb::get, "*", 400, "400 Bad Request", ""},
    };
    const Router router = sample_router();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpRequest r = request(c.method, c.target);
        Reply reply = router.handle(r);
        EXPECT_EQ(static_cast<unsigned>(reply.status), c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers[http::field::location], c.location);
    }
}

TEST(Router, AFailingHandlerIsAnswered500AndLoggedOnStandardError) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* log_end;
    };
    const Case cases[] = {
        {"an exception", [] { throw std::runtime_error("boom"); },
         "[tarny-router] recovered from a failure in a handler: boom\n"},
        {"anything else thrown", [] { throw 42; },
         "[tarny-router] recovered from a failure in a handler\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        Router router;
        router.get(
            "/fails",
            [&](const RequestContext&) -> Reply {
                c.fail();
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
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[tarny-router] GET    /ws                       --> wsHandler\n"
              "[tarny-router] *      (no route taken)          --> spaFallbackHandler\n");
}

TEST(DecodeRequestTarget, SplitsDecodedPathFromRawQuery) {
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
        std::string path = "stale", query = "stale";
        ASSERT_EQ(decode_request_target(c.target, path, query), c.decodes);
        if (!c.decodes) continue;
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(query, c.query);
    }
}

}  // namespace
}  // namespace tarny
