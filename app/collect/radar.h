// The rain-radar map: fetched as an image and stored as a data URI in `global_buienradar`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace tarny {

// The largest image that a radar run accepts; a longer body is a failed read, logged as any
// failed run is, and the stored image stays. Its data URI, 4 MiB of base64 and the media type,
// is the largest message that browsers are sent, every 5 seconds and to each one arriving: it
// must leave within a connection's write limit on a modest link and fit what a connection may
// owe (8 MiB) with room to spare. A real map of 480x400 is a few hundred kilobytes at most.
inline constexpr std::size_t kRadarBodyCap = 3u << 20;

// Either a data URI, or an error whose text names the failed step (the URI is then empty).
struct DataUriResult {
    std::string data_uri;
    std::string error;
    bool ok() const { return error.empty(); }
};

// The radar service's address of a 480x400 map; `get_sequence` makes each run's address new.
std::string radar_request_url(std::int64_t get_sequence);

// GETs the image at `url` and returns it as "data:<media type>;base64,<bytes>", the media type
// being the answer's Content-Type, else the one sniffed from the bytes. Only status 200
// succeeds; a stopped `stop` ends the request as a failure.
DataUriResult f_Fetch_Image_Convert_Base64_Data_URI(const std::string& url,
                                                    std::stop_token stop = {});

// One radar run: fetches the current radar image, logs the outcome and stores the image as a
// data URI in `global_buienradar`. A run that finds `stop` stopped, before or during its
// request, ends without a trace; called outside the worker pool, a run is never stopped.
void fa_http_get_buienradar(std::stop_token stop = {});

}  // namespace tarny
