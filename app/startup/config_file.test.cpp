/*
 * Feeds JSON texts to parse_config and compares the parsed values, the error text and the printed
 * lines, then gives read_whole_file two paths that cannot be read. Each parse goes through
 * run_parse, which keeps the printed lines beside the result, so a test can tell how far
 * validation got before it stopped. Faults are table rows that pair a text with its exact message
 * and its number of printed lines. The tests share only constants and that helper, so they can run
 * in any order.
 */
#include "startup/config_file.h"

#include <gtest/gtest.h>

namespace tarny {
namespace {

struct ConfigRun {
    ConfigResult result;
    std::vector<std::string> lines;
};

// The callback holds a reference to the local `run`, so it may be called only while parse_config
// is running.
ConfigRun run_parse(std::string_view content) {
    ConfigRun run;
    run.result = parse_config(content, [&](std::string line) { run.lines.push_back(line); });
    return run;
}

// The first point has no tpid and the second has one, which covers both forms of the optional
// member. "unknown" shows that an extra member is passed over without an error.
constexpr std::string_view kValid = R"({
  "external_data_method": "direct",
  "external_data_url": "http://other:8084/api/data",
  "unknown": [1, 2],
  "weather_points": [
    {"slug": "oak7_buiten", "method": "open_meteo_com",
     "position": {"lat": "52.10", "long": "5.10"}},
    {"slug": "oak7_binnen", "method": "tarny", "tpid": "S-001-002",
     "position": {"lat": "52.10", "long": "5.10"}}
  ]
})";

TEST(ConfigFile, ValidFileGivesPointsInOrderAndTheStartUpLines) {
    auto run = run_parse(kValid);
    ASSERT_TRUE(run.result.ok()) << run.result.error;
    const auto& config = run.result.config;
    EXPECT_EQ(config.external_data_method, "direct");
    EXPECT_EQ(config.external_data_url, "http://other:8084/api/data");
    ASSERT_EQ(config.weather_points.size(), 2u);
    EXPECT_EQ(config.weather_points[0].slug, "oak7_buiten");
    // An absent tpid is an empty optional, yet its printed line below still carries "tpid=" with
    // nothing after it.
    EXPECT_FALSE(config.weather_points[0].tpid);
    EXPECT_EQ(config.weather_points[1].tpid, "S-001-002");
    EXPECT_EQ(config.weather_points[1].position.lat, "52.10");
    std::vector<std::string> expected = {
        "# external_data_method=direct external_data_url=http://other:8084/api/data \n",
        "# weather_point slug=oak7_buiten method=open_meteo_com tpid= lat=52.10 long=5.10 \n",
        "# weather_point slug=oak7_binnen method=tarny tpid=S-001-002 lat=52.10 long=5.10 \n",
    };
    // Comparing the whole vector pins the order of the lines as well as their text, including the
    // blank before each line feed.
    EXPECT_EQ(run.lines, expected);
}

TEST(ConfigFile, AcceptsEmptyUrlEmptyPointsAndLastDuplicateMember) {
    auto run = run_parse(R"({"external_data_method":"direct","external_data_method":"indirect",)"
                         R"("external_data_url":"","weather_points":[]})");
    ASSERT_TRUE(run.result.ok()) << run.result.error;
    EXPECT_EQ(run.result.config.external_data_method, "indirect");
    // The one line is that of the method and the address; with no points there is nothing further
    // to print.
    EXPECT_EQ(run.lines.size(), 1u);
}

TEST(ConfigFile, EachFaultStopsWithItsMessage) {
    // An absent member or one of the wrong type gives "Error reading key"; a string outside the
    // two allowed words gives "Error invalid key".
    const std::string method_key = "Error reading key: system-config.json {external_data_method} !";
    const std::string method_value =
        "Error invalid key (not: direct|indirect): system-config.json {external_data_method} !";
    const std::string url_key = "Error reading key: system-config.json {external_data_url} !";
    // The method and the address are valid here, so their line is already printed when the points
    // are reached.
    auto with_points = [](std::string points) {
        return R"({"external_data_method":"direct","external_data_url":"","weather_points":)" +
               points + "}";
    };
    const std::string point_ok =
        R"({"slug":"a","method":"m","position":{"lat":"1.00","long":"2.00"}})";
    struct Case {
        std::string content;
        std::string error;
        // Counts the lines accepted before the fault. A missing address leaves 0, since the first
        // line needs both the method and the address; a fault in point 0 leaves 1; a good point
        // followed by one without a slug leaves 2.
        size_t lines_before = 0;
    };
    // Words are matched exactly, without trimming or folding case, and coordinates must be
    // strings, so the number 52.1 is refused. A null tpid is a fault although an absent one is
    // allowed. The row {"method":"m"} lacks a position too, but the slug is reported, as only the
    // first fault counts.
    const Case cases[] = {
        {"null", method_key},
        {"{}", method_key},
        {R"({"external_data_method":1})", method_key},
        {R"({"external_data_method":"Direct"})", method_value},
        {R"({"external_data_method":"direct "})", method_value},
        {R"({"external_data_method":"direct"})", url_key},
        {R"({"external_data_method":"indirect","external_data_url":null})", url_key},
        {R"({"external_data_method":"direct","external_data_url":""})",
         "Error reading key: system-config.json {weather_points} !", 1},
        {with_points("{}"), "Error reading key: system-config.json {weather_points} !", 1},
        {with_points("[1]"), "Error reading key: system-config.json {weather_points[0]} !", 1},
        {with_points("[" + point_ok + R"(,{"method":"m"}])"),
         "Error reading key: system-config.json {weather_points[1].slug} !", 2},
        {with_points(R"([{"slug":"a","method":3}])"),
         "Error reading key: system-config.json {weather_points[0].method} !", 1},
        {with_points(R"([{"slug":"a","method":"m","position":[]}])"),
         "Error reading key: system-config.json {weather_points[0].position} !", 1},
        {with_points(R"([{"slug":"a","method":"m","position":{"lat":52.1,"long":"1"}}])"),
         "Error reading key: system-config.json {weather_points[0].position.lat} !", 1},
        {with_points(R"([{"slug":"a","method":"m","position":{"lat":"1"}}])"),
         "Error reading key: system-config.json {weather_points[0].position.long} !", 1},
        {with_points(
             R"([{"slug":"a","method":"m","tpid":null,"position":{"lat":"1","long":"2"}}])"),
         "Error reading key: system-config.json {weather_points[0].tpid} !", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto run = run_parse(c.content);
        EXPECT_EQ(run.result.error, c.error);
        EXPECT_EQ(run.lines.size(), c.lines_before);
    }
}

TEST(ConfigFile, NotJsonOrNotAnObjectGivesTheParserMessage) {
    // "{} {}" has text after a complete value and "\xff" is not valid UTF-8. The text "null" is
    // not listed because it gives the missing-method message in the table above.
    for (std::string_view content : {"", "{", "[1,2]", "42", "\"text\"", "{} {}", "\xff"}) {
        SCOPED_TRACE(content);
        auto run = run_parse(content);
        EXPECT_FALSE(run.result.ok());
        // Only the absence of the key message is checked, so the parser's own wording may change.
        EXPECT_EQ(run.result.error.find("Error reading key"), std::string::npos);
        EXPECT_TRUE(run.lines.empty());
    }
}

TEST(ConfigFile, ReadErrorsNameOperationPathAndReason) {
    std::string error;
    EXPECT_FALSE(read_whole_file("/nonexistent/system-config.json", error));
    EXPECT_EQ(error, "open /nonexistent/system-config.json: no such file or directory");
    // On Linux a directory can be opened for reading, and the read then fails with this reason.
    // `error` still holds the previous message, so the check below also shows that this call wrote
    // a new one.
    EXPECT_FALSE(read_whole_file(testing::TempDir(), error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarny
