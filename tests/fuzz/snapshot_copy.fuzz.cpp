// The indirect run's copy: a snapshot body of any bytes changes the weather store exactly as
// the document says: the configured slugs' strings in configuration order up to the first
// slug that is missing or not a string, nothing else (the initial "key" entry included).
#include "collect/weather.h"
#include "fuzz_check.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>

using namespace tarny;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many of the configured slugs there are; the rest is the body.
    if (size == 0) return 0;
    static const char* const kSlugs[] = {"a", "b", "key", "c"};
    global_weather_points.clear();
    for (std::size_t i = 0; i < data[0] % 5u; ++i)
        global_weather_points.push_back({kSlugs[i], "tarny", {"1", "2"}, std::nullopt});
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    reset_stores();
    f_store_weather("old", make_weather_text(R"({"t":1})"));
    std::map<std::string, std::string> expected;
    {
        std::shared_lock lock(mutex_global_weather);
        for (const auto& [slug, text] : global_weather)
            expected[slug] = text.text;
    }
    boost::system::error_code ec;
    boost::json::value document = boost::json::parse(body, ec);
    if (!ec && document.is_object()) {
        if (const auto* weather = document.get_object().if_contains("weather");
            weather != nullptr && weather->is_object()) {
            for (const auto& point : global_weather_points) {
                const auto* text = weather->get_object().if_contains(point.slug);
                if (text == nullptr || !text->is_string()) break;
                expected[point.slug] = std::string(text->get_string());
            }
        }
    }

    f_copy_snapshot_weather(body);

    std::shared_lock lock(mutex_global_weather);
    FUZZ_CHECK(global_weather.size() == expected.size());
    for (const auto& [slug, text] : expected) {
        auto it = global_weather.find(slug);
        FUZZ_CHECK(it != global_weather.end());
        FUZZ_CHECK(it->second.text == text);
        boost::system::error_code text_ec;
        boost::json::parse(text, text_ec);
        FUZZ_CHECK(it->second.is_json_value == !text_ec);
    }
    return 0;
}
