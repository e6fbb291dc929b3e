/*
 * Fetches the rain-radar map, turns it into a data URI and hands it to the store.
 * fa_http_get_buienradar is one run: it builds an address from the current time, lets the fetch
 * function do the request and encoding, then records the outcome before logging and storing.
 * Failures travel as text in DataUriResult, and a failed run returns before the store is touched.
 */
#include "collect/radar.h"

#include "collect/http_client.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/mime_sniff.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/stores.h"

#include <chrono>

namespace tarny {
namespace {

constexpr std::string_view kFetchLabel = "f_Fetch_Image_Convert_Base64_Data_URI()";
// Enough for the media type and the first characters of data: "data:image/png;base64," takes 22
// bytes, which leaves 18 of base64.
constexpr std::size_t kLoggedPrefixBytes = 40;

}  // namespace

std::string radar_request_url(std::int64_t get_sequence) {
    return fmt::format(
        "{}/2.0/image/single/RadarMapRainNL?height={}&width={}&renderBackground=True"
        "&renderBranding=False&renderText=True&get_sequence={}",
        settings.radar_service_base_url, 400, 480, get_sequence);
}

DataUriResult f_Fetch_Image_Convert_Base64_Data_URI(const std::string& url, std::stop_token stop) {
    // The body of an answer other than 200 is left unread.
    HttpResult result = http_Client_timeout_3sec.get(url, kRadarBodyCap, stop,
                                                     [](long status) { return status == 200; });
    // Transport failures come first, as there is no usable response to inspect then. The stage
    // tells a failed body read from a request that failed earlier.
    if (!result.ok()) {
        const char* what = result.error->stage == HttpError::kBody ? "failed to read response body"
                                                                   : "failed to fetch URL";
        return {{}, fmt::format("{} {}: {}", kFetchLabel, what, result.error->text)};
    }
    HttpResponse& response = result.response;
    // Another status is not a transport error, so it needs its own check; without it an unread
    // body would be encoded as an image.
    if (response.status != 200) {
        return {{}, fmt::format("{} unexpected status code: {}", kFetchLabel, response.status)};
    }

    // A missing header and an empty one are treated alike: both fall through to sniffing, then to
    // JPEG if the bytes are not recognised.
    std::string media_type = response.header("Content-Type").value_or("");
    if (media_type.empty()) media_type = sniff_media_type(response.body);
    if (media_type.empty()) media_type = "image/jpeg";

    return {fmt::format("data:{};base64,{}", media_type, base64_encode(response.body)), {}};
}

void fa_http_get_buienradar(std::stop_token stop) {
    // A run that finds shutdown begun, before or during its request, ends without a trace.
    if (stop.stop_requested()) return;
    // Two clocks are read on purpose: the steady one measures the run and is unaffected by clock
    // changes, the system one supplies the Unix seconds for the address.
    const auto started = std::chrono::steady_clock::now();
    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

    DataUriResult image = f_Fetch_Image_Convert_Base64_Data_URI(radar_request_url(seconds), stop);
    // A stopped request comes back as a failure, so this has to precede the counters, or a
    // shutdown would be counted as a failed run.
    if (stop.stop_requested()) return;
    f_record_radar_run(!image.ok());
    count_collector_run(Collector::kRadar, !image.ok(), std::chrono::steady_clock::now() - started);
    if (!image.ok()) {
        logf("fa_http_get_buienradar() Error making http request: {} \n",
             escape_for_log(image.error));
        return;
    }
    // The prefix is a view into the URI and has to be logged before the string is moved into the
    // store. It is escaped because the media type may come from the server's header.
    const std::string_view prefix = std::string_view(image.data_uri).substr(0, kLoggedPrefixBytes);
    logf("fa_http_get_buienradar() output: {}... \n", escape_for_log(prefix));
    f_store_buienradar(std::move(image.data_uri));
}

}  // namespace tarny
