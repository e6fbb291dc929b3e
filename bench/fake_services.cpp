#include "fake_services.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <random>

namespace bench {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string make_radar_png(size_t size, unsigned seed) {
    // Signature, then an IHDR chunk for a 480x400 RGBA image (its CRC is not checked by anyone
    // who only sniffs or encodes the bytes).
    static const unsigned char kHead[] = {0x89, 'P',  'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A, 0x00,
                                          0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00,
                                          0x01, 0xE0, 0x00, 0x00, 0x01, 0x90, 0x08, 0x06, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::string png(reinterpret_cast<const char*>(kHead), sizeof kHead);
    std::mt19937 random(seed);
    while (png.size() < size)
        png.push_back(static_cast<char>(random() & 0xFF));
    png.resize(size);
    return png;
}

FakeData make_fake_data(size_t radar_png_bytes) {
    FakeData data;
    data.radar_png = make_radar_png(radar_png_bytes);
    data.forecast_json =
        R"({"latitude":52.37,"longitude":4.89,"generationtime_ms":0.05,"utc_offset_seconds":3600,)"
        R"("timezone":"Europe/Berlin","timezone_abbreviation":"CET","elevation":2.0,)"
        R"("current_units":{"time":"iso8601","interval":"seconds","temperature_2m":"°C",)"
        R"("relative_humidity_2m":"%","surface_pressure":"hPa","dew_point_2m":"°C"},)"
        R"("current":{"time":"2024-01-15T10:15","interval":900,"temperature_2m":6.4,)"
        R"("relative_humidity_2m":87,"surface_pressure":1012.3,"dew_point_2m":4.4}})";
    data.sensor_json = R"({"time":1705310100,"weather":{"temp":19.8,"humi":48.5,"pres":1013.1}})";
    return data;
}

struct FakeServices::Impl {
    FakeData data;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    FakeServices* owner = nullptr;

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Connection>(this, std::move(socket))->read();
            accept();
        });
    }

    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(Impl* impl, tcp::socket socket) : impl(impl), stream(std::move(socket)) {}
        Impl* impl;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        http::response<http::string_body> response;

        void read() {
            request = {};
            http::async_read(stream, buffer, request,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (!ec) self->answer();
                             });
        }

        void answer() {
            std::string_view target = request.target();
            response = {};
            response.version(11);
            response.keep_alive(request.keep_alive());
            response.result(http::status::ok);
            if (target.starts_with("/2.0/image/")) {
                ++impl->owner->radar_requests_;
                response.set(http::field::content_type, "image/png");
                response.body() = impl->data.radar_png;
            } else if (target.starts_with("/v1/forecast")) {
                ++impl->owner->weather_requests_;
                response.set(http::field::content_type, "application/json");
                response.body() = impl->data.forecast_json;
            } else if (target.starts_with("/api/sensor_data/")) {
                ++impl->owner->weather_requests_;
                response.set(http::field::content_type, "application/json");
                response.body() = impl->data.sensor_json;
            } else {
                response.result(http::status::not_found);
            }
            response.prepare_payload();
            http::async_write(stream, response,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (!ec && self->response.keep_alive()) self->read();
                              });
        }
    };
};

FakeServices::FakeServices(FakeData data) : impl_(std::make_unique<Impl>()) {
    impl_->data = std::move(data);
    impl_->owner = this;
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    thread_ = std::thread([this] { impl_->ioc.run(); });
}

FakeServices::~FakeServices() {
    impl_->ioc.stop();
    thread_.join();
}

}  // namespace bench
