#include "push/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace tarny {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(TimeMessage, CarriesTheDateOnlyAtLocalMidnight) {
    struct Case {
        const char* tz;
        long long unix_seconds;
        std::string expected;
    };
    const Case cases[] = {
        {"UTC", 1797379200, R"({"time":1797379200,"date":1797379200})"},  // 2026-12-16 00:00 UTC
        {"UTC", 1797379201, R"({"time":1797379201})"},
        {"UTC", 1797379199, R"({"time":1797379199})"},
        // 00:00 in Amsterdam (UTC+1 in winter) is 23:00 UTC the day before
        {"Europe/Amsterdam", 1797375600, R"({"time":1797375600,"date":1797375600})"},
        {"Europe/Amsterdam", 1797379200, R"({"time":1797379200})"},
        // summer: UTC+2
        {"Europe/Amsterdam", 1782943200, R"({"time":1782943200,"date":1782943200})"},
        {"America/Sao_Paulo", 1797390000, R"({"time":1797390000,"date":1797390000})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.unix_seconds));
        ScopedTimeZone zone(c.tz);
        system_clock::time_point instant{seconds(c.unix_seconds)};
        EXPECT_EQ(make_time_message(instant), c.expected);
        // a scheduled instant a little past the second names that second
        EXPECT_EQ(make_time_message(instant + std::chrono::milliseconds(999)), c.expected);
    }
}

// Each builder's exact bytes: values between quotes are escaped as JSON requires and no
// further (no HTML-safe forms), bare values are placed as they stand.
TEST(PushMessages, EachKindHasItsExactText) {
    struct Case {
        std::string built;
        std::string expected;
    };
    const Case cases[] = {
        {make_weather_message("oak7_binnen", R"({"t":"<&>"})"), R"({"oak7_binnen":{"t":"<&>"}})"},
        {make_weather_message("a\"b", "1"), R"({"a\"b":1})"},
        {make_weather_message("s", ""), R"({"s":})"},
        {make_accuracy_message("9901"), R"({"accuracy":9901})"},
        {make_text_message("external_data_url", "http://a/b?c=1&d=<2>"),
         R"({"external_data_url":"http://a/b?c=1&d=<2>"})"},
        {make_text_message("platform_os", "q\"b\\n\n\x01"), R"({"platform_os":"q\"b\\n\n\u0001"})"},
        {make_text_message("external_data_url", ""), R"({"external_data_url":""})"},
        {make_radar_message("data:image/png;base64,AB+/="),
         R"({"buienradar":"data:image/png;base64,AB+/="})"},
        {make_radar_message("data:<x>\"&"), R"({"buienradar":"data:<x>\"&"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

}  // namespace
}  // namespace tarny
