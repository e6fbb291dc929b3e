// The route table of the server in the test process: exact GET paths, the one corrected
// trailing slash, and the fallback that serves the browser application.
#include "push/snapshot.h"
#include "store/stores.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarny::test {
namespace {

// Starts a server for each test and compares raw requests with the expected answers.
class RouterTest : public testing::Test {
  protected:
    void SetUp() override { reset_server_globals(); }
    void TearDown() override { reset_stores(); }
    // Built while the fixture is constructed, so the server already exists when SetUp resets the
    // globals.
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    unsigned short port() { return server->port(); }
};

TEST_F(RouterTest, RoutesTakeExactGetPathsAndEverythingElseGetsTheIndexPage) {
    const std::string index(kSampleIndexPage);
    // The snapshot in the last row is made while the table is built, so the stores must not change
    // before the requests are sent.
    const ExpectedAnswer cases[] = {
        {"GET / HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /settings HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /a/b/c?x=1 HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /%zz HTTP/1.1", 400, "text/plain; charset=utf-8", "", std::nullopt},
        // the two routes: exact, with case, GET only, one trailing slash corrected
        {"GET /api/data/ HTTP/1.1", 301, "text/html; charset=utf-8", "/api/data", std::nullopt},
        {"GET /ws/ HTTP/1.1", 301, "text/html; charset=utf-8", "/ws", std::nullopt},
        {"GET /api/data// HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /API/DATA HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"POST /api/data HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"DELETE /ws HTTP/1.1", 200, "text/html; charset=utf-8", "", index},
        {"GET /api/data HTTP/1.1", 200, "application/json; charset=utf-8", "",
         make_snapshot_json()},
    };
    expect_answers(port(), cases);
}

TEST_F(RouterTest, MissingIndexPageIsA500WhileFilesStillServe) {
    // Destroyed first, because a plain assignment would construct the new server while the old one
    // still runs.
    server.reset();
    auto files = sample_application_files();
    // Relies on index.html being the first entry of the sample files.
    files.erase(files.begin());  // no index.html
    server = std::make_unique<TestServer>(files);
    // Collects the server's log from here on, so the fallback's error line can be found in it.
    CapturedStdout capture;
    auto answer = http_get(port(), "/settings");
    auto icon = http_get(port(), "/favicon.svg");
    std::string log = capture.take();
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "HTML Error: index.html not found in embedded assets");
    EXPECT_NE(log.find("❌ SPA Fallback Error: index.html missing from sub-filesystem! Err: "),
              std::string::npos);
    // The missing page affects the fallback only; a file that exists is still found before it.
    EXPECT_EQ(icon.status, 200u);
}

}  // namespace
}  // namespace tarny::test
