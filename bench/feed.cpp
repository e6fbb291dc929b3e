#include "feed.h"

#include "startup/platform.h"
#include "support/process.h"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <fstream>
#include <random>

namespace bench {

namespace fs = std::filesystem;
using tarny::test::FakeRequest;
using tarny::test::FakeResponse;

namespace {

const char* kConfig = R"({
  "external_data_method": "direct",
  "external_data_url": "",
  "weather_points": [
    {"slug": "oak7_buiten", "method": "open_meteo_com", "position": {"lat": "52.37", "long": "4.89"}},
    {"slug": "oak7_binnen", "method": "tarny", "tpid": "S-001-002", "position": {"lat": "52.37", "long": "4.89"}},
    {"slug": "vorn_buiten", "method": "open_meteo_com", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_binnen", "method": "tarny", "tpid": "S-001-001", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_boven", "method": "tarny", "tpid": "S-001-003", "position": {"lat": "51.92", "long": "4.48"}},
    {"slug": "vorn_kelder", "method": "tarny", "tpid": "S-001-004", "position": {"lat": "51.92", "long": "4.48"}}
  ]
}
)";

// What `server -v` prints after its "name: ", or "" when it does not answer.
std::string server_version(const std::string& server) {
    tarny::test::ChildProcess version(server, {"-v"});
    if (!version.wait_exit()) return "";
    std::string out = version.out();
    out = out.substr(0, out.find('\n'));
    auto colon = out.find(": ");
    if (colon == std::string::npos) return "";
    out = out.substr(colon + 2);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

}  // namespace

std::string make_radar_png(std::size_t size, unsigned seed) {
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

Feed make_feed(std::size_t radar_png_bytes) {
    Feed feed;
    feed.radar_png = make_radar_png(radar_png_bytes);
    feed.forecast_json =
        R"({"latitude":52.37,"longitude":4.89,"generationtime_ms":0.05,"utc_offset_seconds":3600,)"
        R"("timezone":"Europe/Berlin","timezone_abbreviation":"CET","elevation":2.0,)"
        R"("current_units":{"time":"iso8601","interval":"seconds","temperature_2m":"°C",)"
        R"("relative_humidity_2m":"%","surface_pressure":"hPa","dew_point_2m":"°C"},)"
        R"("current":{"time":"2024-01-15T10:15","interval":900,"temperature_2m":6.4,)"
        R"("relative_humidity_2m":87,"surface_pressure":1012.3,"dew_point_2m":4.4}})";
    feed.sensor_json = R"({"time":1705310100,"weather":{"temp":19.8,"humi":48.5,"pres":1013.1}})";
    return feed;
}

FeedFiles write_feed_files(const Feed& feed, const std::string& server) {
    FeedFiles files;
    files.dir = fs::temp_directory_path() / fmt::format("tarny-bench-{}", getpid());
    fs::create_directories(files.dir);
    files.config = files.dir / "system-config.json";
    std::ofstream(files.config) << kConfig;
    fs::path png = files.dir / "radar.png";
    std::ofstream(png, std::ios::binary) << feed.radar_png;

    boost::json::array weather;
    auto config = boost::json::parse(kConfig).as_object();
    for (const auto& point : config.at("weather_points").as_array()) {
        const auto& p = point.as_object();
        bool sensor = p.at("method").as_string() == "tarny";
        weather.push_back(
            boost::json::array{p.at("slug"), sensor ? feed.sensor_json : feed.forecast_json});
    }
    boost::json::object state{{"weather", weather},
                              {"accuracy", "9901"},  // no NTP server answers in the benchmark
                              {"platform_os", tarny::detectLinuxDistro().id.value_or("unknown")},
                              {"platform_arch", "amd64"},
                              {"platform_version", server_version(server)},
                              {"external_data_method", "direct"},
                              {"external_data_url", ""},
                              {"radar_png", png.string()}};
    files.peer_state = files.dir / "peer-state.json";
    std::ofstream(files.peer_state) << boost::json::serialize(state);
    return files;
}

FakeUpstream::FakeUpstream(Feed feed)
    : feed_(std::move(feed)),
      server_([this](const FakeRequest& request) { return answer(request); }) {}

FakeResponse FakeUpstream::answer(const FakeRequest& request) {
    std::string_view target = request.target;
    if (target.starts_with("/2.0/image/")) {
        ++radar_requests_;
        return FakeResponse(200, feed_.radar_png).header("Content-Type", "image/png");
    }
    if (target.starts_with("/v1/forecast")) {
        ++weather_requests_;
        return FakeResponse(200, feed_.forecast_json).header("Content-Type", "application/json");
    }
    if (target.starts_with("/api/sensor_data/")) {
        ++weather_requests_;
        return FakeResponse(200, feed_.sensor_json).header("Content-Type", "application/json");
    }
    return FakeResponse(404);
}

}  // namespace bench
