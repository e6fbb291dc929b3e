// The configuration loader: any file content gives either a configuration or one fatal
// message, and an accepted configuration holds exactly what the document says.
#include "fuzz_check.h"
#include "startup/config_file.h"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarny;

// Runs the loader and a separate Boost.JSON parse over the same bytes and compares the two. The
// input falls into one of three outcomes: not JSON, JSON that the loader refuses, or an accepted
// configuration, which is then compared with the document member by member. Printed lines are
// collected through the callback, so that their number and order can be checked as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    ConfigResult result =
        parse_config(content, [&](std::string line) { lines.push_back(std::move(line)); });

    boost::system::error_code ec;
    boost::json::value document = boost::json::parse(content, ec);
    if (ec) {
        // Not JSON: the parser's message, nothing printed.
        FUZZ_CHECK(!result.ok());
        FUZZ_CHECK(result.error == ec.message());
        FUZZ_CHECK(lines.empty());
        return 0;
    }
    if (!result.ok()) {
        FUZZ_CHECK(!result.error.empty());
        // The error must fit on one line, even when it concerns text from the input that holds
        // line breaks.
        FUZZ_CHECK(result.error.find('\n') == std::string::npos);
        // The data-method line comes before any weather point is looked at.
        FUZZ_CHECK(lines.empty() || lines[0].starts_with("# external_data_method="));
        return 0;
    }

    const Config& config = result.config;
    // Must come before get_object(), which requires an object and does not report another kind as
    // an error.
    FUZZ_CHECK(document.is_object());
    const auto& top = document.get_object();
    FUZZ_CHECK(config.external_data_method == "direct" ||
               config.external_data_method == "indirect");
    // at() throws when a member is missing, so a configuration accepted without one also stops the
    // run.
    FUZZ_CHECK(top.at("external_data_method").as_string() == config.external_data_method);
    FUZZ_CHECK(top.at("external_data_url").as_string() == config.external_data_url);
    const auto& points = top.at("weather_points").as_array();
    // The loop below uses one index for both lists, so their sizes must agree first.
    FUZZ_CHECK(points.size() == config.weather_points.size());
    // One data-method line, then one line per point: two points give three lines.
    FUZZ_CHECK(lines.size() == 1 + points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& in = points[i].as_object();
        const weather_point& out = config.weather_points[i];
        FUZZ_CHECK(in.at("slug").as_string() == out.slug);
        FUZZ_CHECK(in.at("method").as_string() == out.method);
        FUZZ_CHECK(in.at("position").as_object().at("lat").as_string() == out.position.lat);
        FUZZ_CHECK(in.at("position").as_object().at("long").as_string() == out.position.lon);
        // A point without a tpid must keep the optional unset, which differs from holding an empty
        // text.
        FUZZ_CHECK(in.contains("tpid") == out.tpid.has_value());
        if (out.tpid) FUZZ_CHECK(in.at("tpid").as_string() == *out.tpid);
        FUZZ_CHECK(lines[i + 1].starts_with("# weather_point slug="));
        FUZZ_CHECK(lines[i + 1].ends_with(" \n"));
    }
    return 0;
}
