// The browser application's files as the server in the test process serves them: content
// types, folder and index redirects, byte ranges, and nothing outside the tree.
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarny::test {
namespace {

// Gives each test its own TestServer and sends it raw request text through its port. One test
// hands expect_answers a table of request lines with the status, content type, redirect target and
// body each must get. The other sends one Range header per row through http_exchange and compares
// the status, Content-Range and body.
class StaticFilesTest : public testing::Test {
  protected:
    TestServer server;
    unsigned short port() { return server.port(); }
};

TEST_F(StaticFilesTest, FilesAnswerAsAStandardFileServerAndOtherPathsGetTheIndexPage) {
    const std::string index(kSampleIndexPage);
    // A path that names no file expects 200 and the index page, not 404, so content type and body
    // tell a file from the fallback. /assets/../favicon.svg would reach an existing file if its
    // dots were resolved, and the index page shows that they are not.
    const ExpectedAnswer cases[] = {
        {"GET /index.html HTTP/1.1", 301, "", "./", std::nullopt},
        {"GET /assets HTTP/1.1", 301, "", "assets/", std::nullopt},
        {"GET /assets/deeper HTTP/1.1", 301, "", "deeper/", std::nullopt},
        {"GET /assets/ HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /assets/index-AbCd1234.js HTTP/1.1", 200, "text/javascript; charset=utf-8", "",
         "console.log('app');"},
        {"GET /assets/index-EfGh5678.css HTTP/1.1", 200, "text/css; charset=utf-8", "",
         "html{color:#fff}"},
        {"GET /favicon.svg HTTP/1.1", 200, "image/svg+xml", "", std::nullopt},
        {"GET /assets/Menlo_Regular-Xy12Ab34.ttf HTTP/1.1", 200, "font/ttf", "", std::nullopt},
        {"GET /assets/index-AbCd1234.JS HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        // nothing outside the tree, however the path is written
        {"GET /../etc/passwd HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /assets/../favicon.svg HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET //favicon.svg HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET http://evil.example/favicon.svg HTTP/1.1", 200, "image/svg+xml", "", std::nullopt},
    };
    expect_answers(port(), cases);
}

TEST_F(StaticFilesTest, ByteRangesOfAFile) {
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // The length is needed because the first byte is zero: without it the string would be empty.
    const std::string all("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10);
    // Both ends of a range are inclusive: bytes=2-4 is three bytes, hence substr(2, 3). An end
    // past the last byte is cut to 9, while a start at 10 has nothing to give and gets 416.
    const Case cases[] = {
        {"bytes=2-4", 206, "bytes 2-4/10", all.substr(2, 3)},
        {"bytes=7-", 206, "bytes 7-9/10", all.substr(7)},
        {"bytes=-3", 206, "bytes 7-9/10", all.substr(7)},
        {"bytes=5-100", 206, "bytes 5-9/10", all.substr(5)},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=4-2", 200, "", all},      // malformed: the whole file
        {"items=0-1", 200, "", all},      // another unit: the whole file
        {"bytes=0-1,4-5", 200, "", all},  // several ranges: the whole file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto answer = http_exchange(
            port(),
            "GET /assets/deeper/data.bin HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Range"), c.content_range);
        if (c.status != 416) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
}

}  // namespace
}  // namespace tarny::test
