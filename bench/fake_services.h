// The upstream services that tarny-server collects from, faked on loopback for a benchmark:
// the radar-image service (a fixed PNG), the forecast service and the sensor-data service
// (fixed JSON bodies). One server answers all three by path.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace bench {

struct FakeData {
    std::string radar_png;      // answered at /2.0/image/...
    std::string forecast_json;  // answered at /v1/forecast
    std::string sensor_json;    // answered at /api/sensor_data/...
};

// A PNG of `size` bytes: a valid signature and header chunk, then incompressible filler, so
// its base64 data URI is 4/3 of `size`. The same `seed` gives the same bytes.
std::string make_radar_png(size_t size, unsigned seed = 1);
FakeData make_fake_data(size_t radar_png_bytes);

class FakeServices {
  public:
    explicit FakeServices(FakeData data);
    ~FakeServices();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int radar_requests() const { return radar_requests_; }
    int weather_requests() const { return weather_requests_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> radar_requests_{0};
    std::atomic<int> weather_requests_{0};
    std::thread thread_;
};

}  // namespace bench
