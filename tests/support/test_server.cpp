#include "support/test_server.h"

#include "push/full_state.h"
#include "push/snapshot.h"
#include "status_report.h"
#include "store/stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace tarny::test {
namespace {

// Sends standard output to /dev/null while it lives, and then back where it went before
// (a test's capture, say).
class SilencedStdout {
  public:
    SilencedStdout() : saved_(dup(STDOUT_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~SilencedStdout() {
        if (saved_ < 0) return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

  private:
    int saved_;
};

}  // namespace

void reset_server_globals(std::vector<weather_point> points) {
    reset_stores();
    platform_os = "debian";
    platform_arch = "amd64";
    platform_version = "2.2.0";
    external_data_method = "direct";
    external_data_url = "";
    global_weather_points = std::move(points);
}

std::vector<EmbeddedFile> sample_application_files() {
    return {
        {"index.html", kSampleIndexPage},
        {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 257\"/>"},
        {"assets/index-AbCd1234.js", "console.log('app');"},
        {"assets/index-EfGh5678.css", "html{color:#fff}"},
        {"assets/Menlo_Regular-Xy12Ab34.ttf",
         std::string_view("\x00\x01\x00\x00\x00\x0cglyphs", 12)},
        {"assets/deeper/data.bin",
         std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)},
    };
}

TestServer::TestServer(std::vector<EmbeddedFile> files)
    : TestServer(HttpLimits{}, std::move(files)) {}

TestServer::TestServer(const HttpLimits& limits, std::vector<EmbeddedFile> files)
    : TestServer(limits, std::move(files), std::nullopt) {}

TestServer::TestServer(NewConnectionPush mode)
    : TestServer(HttpLimits{}, sample_application_files(), mode) {}

TestServer::TestServer(const HttpLimits& limits, std::vector<EmbeddedFile> files,
                       std::optional<NewConnectionPush> mode)
    : files_(std::move(files)), tree_(files_) {
    OnOpen on_open = [](const auto&, const auto&) { f_websock_send_TickerC_5sec(); };
    if (mode) {
        arrival_push_ = std::make_unique<ArrivalPush>(*mode);
        on_open = [push = arrival_push_.get()](const auto& connection, const auto& address) {
            push->on_open(connection, address);
        };
    }
    {
        SilencedStdout quiet;  // the router's set-up lines
        // The server exists before it serves a request, as in the executable.
        auto metrics = [this] {
            return make_metrics_text({server_->open_connections(), server_->connection_cap()});
        };
        router_ = make_router(
            tree_, {make_snapshot_json, std::move(on_open), make_health_report, metrics});
    }
    server_ = std::make_unique<HttpServer>(router_, limits);
    if (auto error = server_->listen("0")) throw std::runtime_error(*error);
    server_->start(2);
}

TestServer::~TestServer() {
    server_->stop();
}

}  // namespace tarny::test
