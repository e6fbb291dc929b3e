#include "support/test_server.h"

#include "collect/workers.h"
#include "push/full_state.h"
#include "push/snapshot.h"
#include "store/stores.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarny::test {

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
    static const std::string font = std::string("\x00\x01\x00\x00\x00\x0c", 6) + "glyphs";
    return {
        {"index.html",
         "<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>"},
        {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 257\"/>"},
        {"assets/index-AbCd1234.js", "console.log('app');"},
        {"assets/index-EfGh5678.css", "html{color:#fff}"},
        {"assets/Menlo_Regular-Xy12Ab34.ttf", font},
        {"assets/deeper/data.bin",
         std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)},
    };
}

TestServer::TestServer(std::vector<EmbeddedFile> files) : files_(std::move(files)), tree_(files_) {
    testing::internal::CaptureStdout();  // the router's set-up lines
    router_ = make_router(tree_, {make_snapshot_json, f_websock_send_TickerC_5sec});
    testing::internal::GetCapturedStdout();
    server_ = std::make_unique<HttpServer>(router_);
    if (auto error = server_->listen("0")) throw std::runtime_error(*error);
    server_->start(2);
}

TestServer::~TestServer() {
    server_->stop();
}

}  // namespace tarny::test
