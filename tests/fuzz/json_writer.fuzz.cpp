// Store contents of any bytes through the snapshot document and the push messages: the
// snapshot parses back (Boost.JSON) to the same texts, bytes that are no UTF-8 repaired to
// U+FFFD, with "<", ">", "&", U+2028 and U+2029 never written raw; every push message is a
// JSON object with exactly one member, and each weather text that is one JSON value is pushed.
#include "core/json_writer.h"
#include "fuzz_check.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "push/snapshot.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "utf8_reference.h"

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace tarny;
using tarny::fuzz::repaired_utf8;

namespace {

class Capture : public HubClient {
  public:
    void deliver(Message message, Delivery) override {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    void close_link() override {}
    std::string local_address() const override { return "127.0.0.1:0"; }

    std::mutex mutex;
    std::vector<Message> messages;
};

std::shared_ptr<Capture> capture;

void check_no_raw_html_characters(std::string_view out) {
    FUZZ_CHECK(out.find_first_of("<>&") == std::string_view::npos);
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos);
    FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string_view::npos);
}

boost::json::object parse_object(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec);
    if (ec) {
        std::fprintf(stderr, "not JSON (%s): %.*s\n", ec.message().c_str(),
                     static_cast<int>(std::min<std::size_t>(text.size(), 300)), text.data());
    }
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(value.is_object());
    return value.get_object();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The hub logs each registration on standard output; keep the fuzzer's output readable.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    capture = std::make_shared<Capture>();
    hub.f_Hub_Register(capture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::map<std::string, std::string> weather;
    std::vector<weather_point> points;
    std::size_t entries = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < entries; ++i) {
        std::string slug = input.ConsumeRandomLengthString(32);
        std::string text = input.ConsumeRandomLengthString(256);
        weather[slug] = text;
        points.push_back({slug, "tarny", {"52.1", "5.1"}, std::nullopt});
    }
    external_data_method = input.ConsumeBool() ? "direct" : "indirect";
    external_data_url = input.ConsumeRandomLengthString(64);
    platform_os = input.ConsumeRandomLengthString(32);
    platform_arch = "amd64";
    platform_version = input.ConsumeRandomLengthString(16);
    std::string accuracy = std::to_string(input.ConsumeIntegral<std::uint16_t>());
    std::string radar = "data:" + input.ConsumeRandomLengthString(48) + ";base64," +
                        input.ConsumeRemainingBytesAsString();

    reset_stores();
    for (const auto& [slug, text] : weather)
        f_store_weather(slug, make_weather_text(text));
    f_store_accuracy(accuracy);
    f_store_buienradar(radar);
    global_weather_points = points;

    // ---- the snapshot ----
    std::string snapshot = make_snapshot_json();
    check_no_raw_html_characters(snapshot);
    boost::json::object top = parse_object(snapshot);
    static const std::vector<std::string_view> kMembers = {
        "accuracy",      "buienradar",  "external_data_method", "external_data_url",
        "platform_arch", "platform_os", "platform_version",     "weather"};
    FUZZ_CHECK(top.size() == kMembers.size());
    std::size_t i = 0;
    for (const auto& member : top)
        FUZZ_CHECK(member.key() == kMembers[i++]);
    FUZZ_CHECK(top.at("accuracy").as_string() == accuracy);
    FUZZ_CHECK(top.at("buienradar").as_string() == kSnapshotRadarText);
    FUZZ_CHECK(top.at("external_data_url").as_string() == repaired_utf8(external_data_url));
    FUZZ_CHECK(top.at("platform_os").as_string() == repaired_utf8(platform_os));
    FUZZ_CHECK(top.at("platform_version").as_string() == repaired_utf8(platform_version));
    const auto& stored = top.at("weather").as_object();
    std::map<std::string, std::string> expected = {{"key", "value"}};
    for (const auto& [slug, text] : weather)
        expected[slug] = text;
    std::set<std::string> repaired_keys;
    for (const auto& [slug, text] : expected)
        repaired_keys.insert(repaired_utf8(slug));
    if (repaired_keys.size() == expected.size()) {  // else two names became one in repair
        FUZZ_CHECK(stored.size() == expected.size());
        for (const auto& [slug, text] : expected)
            FUZZ_CHECK(stored.at(repaired_utf8(slug)).as_string() == repaired_utf8(text));
    }
    // The minimal escaping is valid between quotes too.
    boost::json::value back = boost::json::parse("\"" + json_escaped(external_data_url) + "\"");
    FUZZ_CHECK(back.as_string() == repaired_utf8(external_data_url));

    // ---- the push messages ----
    {
        std::lock_guard lock(capture->mutex);
        capture->messages.clear();
    }
    f_websock_send_TickerC_5sec();
    std::lock_guard lock(capture->mutex);
    for (const Message& message : capture->messages)
        FUZZ_CHECK(parse_object(*message).size() == 1);
    // Per point whose text is one JSON value, its weather message; then the accuracy, the
    // platform values that are not empty, the data source and the radar image.
    std::size_t pushable = 0;
    for (const auto& point : points) {
        boost::system::error_code ec;
        boost::json::parse(weather[point.slug], ec);
        if (!ec) ++pushable;
    }
    std::size_t fixed = 1 + !platform_os.empty() + 1 + !platform_version.empty() + 2 + 1;
    FUZZ_CHECK(capture->messages.size() == pushable + fixed);
    FUZZ_CHECK(parse_object(*capture->messages.back()).at("buienradar").as_string() ==
               repaired_utf8(radar));
    return 0;
}
