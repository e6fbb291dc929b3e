// The whole HTTP server in this process, on an ephemeral loopback port, over a small
// application tree of the tests' own.
#pragma once

#include "net/http_server.h"
#include "net/routes.h"
#include "net/static_files.h"
#include "push/arrival_push.h"
#include "store/settings.h"
#include "store/start_up_values.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarny::test {

// Empties the stores and sets the platform and data-source values of a direct-mode server on
// Debian, with `points` as its weather points.
void reset_server_globals(std::vector<weather_point> points = {});

// The index page of the sample tree, which the fallback route answers for unknown paths.
inline constexpr std::string_view kSampleIndexPage =
    "<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>";

// A tiny application tree in the shape of the real one: index page, icon, script,
// stylesheet, font and a file in a nested folder.
std::vector<EmbeddedFile> sample_application_files();

class TestServer {
  public:
    explicit TestServer(std::vector<EmbeddedFile> files = sample_application_files());
    // A server with limits of the test's own (shorter times, a smaller connection cap).
    explicit TestServer(const HttpLimits& limits,
                        std::vector<EmbeddedFile> files = sample_application_files());
    // A server whose arrivals are pushed as the real server's are, in `mode`. The others push
    // the full state to everyone on every arrival, without a bound, as tests of many arrivals
    // need.
    explicit TestServer(NewConnectionPush mode);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    unsigned short port() const { return server_->port(); }
    HttpServer& server() { return *server_; }

  private:
    TestServer(const HttpLimits& limits, std::vector<EmbeddedFile> files,
               std::optional<NewConnectionPush> mode);

    std::unique_ptr<ArrivalPush> arrival_push_;  // outlives the server, whose threads use it
    std::vector<EmbeddedFile> files_;
    FileTree tree_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace tarny::test
