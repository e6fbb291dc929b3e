// What both servers of the benchmark push besides the time: a radar image and six weather
// texts. tarny-server collects them from fake upstream services on loopback; the Node peer
// reads the same bytes from a state file.
#pragma once

#include "support/fake_http_server.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

namespace bench {

struct Feed {
    std::string radar_png;      // answered at /2.0/image/...
    std::string forecast_json;  // answered at /v1/forecast
    std::string sensor_json;    // answered at /api/sensor_data/...
};

// A PNG of `size` bytes: a valid signature and header chunk, then incompressible filler, so
// its base64 data URI is 4/3 of `size`. The same `seed` gives the same bytes.
std::string make_radar_png(std::size_t size, unsigned seed = 1);
Feed make_feed(std::size_t radar_png_bytes);

// The files of one benchmark in a folder of its own, where the logs go too.
struct FeedFiles {
    std::filesystem::path dir;
    std::filesystem::path config;      // tarny-server's configuration: six weather points
    std::filesystem::path peer_state;  // the peer's copy of the texts, platform and image
};

// Writes the files; `server` is the tarny-server executable, asked for its version so that
// the peer reports the same.
FeedFiles write_feed_files(const Feed& feed, const std::string& server);

// The radar, forecast and sensor services on one loopback port, answering by path from the
// feed and counting what tarny-server's collectors ask for.
class FakeUpstream {
  public:
    explicit FakeUpstream(Feed feed);
    std::string base_url() const { return server_.url(); }
    int radar_requests() const { return radar_requests_; }
    int weather_requests() const { return weather_requests_; }

  private:
    tarny::test::FakeResponse answer(const tarny::test::FakeRequest& request);

    Feed feed_;
    std::atomic<int> radar_requests_{0};
    std::atomic<int> weather_requests_{0};
    tarny::test::FakeHttpServer server_;  // last: stops before the feed goes
};

}  // namespace bench
