#include "config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tarny {
namespace {

// ---- command line ----

struct CommandLineCase {
    std::vector<std::string> args;
    CommandLineResult::Outcome outcome;
    std::string port = "8084";
    std::string config_path = "/etc/tarny-server/system-config.json";
    bool show_version = false;
    std::string error = "";
};

TEST(CommandLine, ParsesLikeTheUsualFlagRules) {
    const CommandLineCase cases[] = {
        {{}, CommandLineResult::kRun},
        {{"-p", "9000"}, CommandLineResult::kRun, "9000"},
        {{"--p=9001"}, CommandLineResult::kRun, "9001"},
        {{"-c", "/tmp/x.json", "-p", "http"}, CommandLineResult::kRun, "http", "/tmp/x.json"},
        {{"--c", "a.json"}, CommandLineResult::kRun, "8084", "a.json"},
        {{"-p="}, CommandLineResult::kRun, ""},
        {{"-v"}, CommandLineResult::kRun, "8084", "/etc/tarny-server/system-config.json", true},
        {{"--v=true"},
         CommandLineResult::kRun,
         "8084",
         "/etc/tarny-server/system-config.json",
         true},
        {{"-v=0"}, CommandLineResult::kRun},
        {{"-v", "-c", "/missing"}, CommandLineResult::kRun, "8084", "/missing", true},
        // parsing stops at the first non-option and after "--"
        {{"extra", "-p", "1"}, CommandLineResult::kRun},
        {{"-p", "1", "--", "-p", "2"}, CommandLineResult::kRun, "1"},
        {{"-", "-p", "2"}, CommandLineResult::kRun},
        // the value after a text option is taken even when it looks like an option
        {{"-c", "-v"}, CommandLineResult::kRun, "8084", "-v"},
        {{"-h"}, CommandLineResult::kHelp},
        {{"--help"}, CommandLineResult::kHelp},
        {{"-p", "1", "-help"}, CommandLineResult::kHelp, "1"},
        {{"-x"},
         CommandLineResult::kError,
         "8084",
         "/etc/tarny-server/system-config.json",
         false,
         "flag provided but not defined: -x"},
        {{"-p"},
         CommandLineResult::kError,
         "8084",
         "/etc/tarny-server/system-config.json",
         false,
         "flag needs an argument: -p"},
        {{"-v=maybe"},
         CommandLineResult::kError,
         "8084",
         "/etc/tarny-server/system-config.json",
         false,
         "invalid boolean value \"maybe\" for -v: parse error"},
        {{"---p"},
         CommandLineResult::kError,
         "8084",
         "/etc/tarny-server/system-config.json",
         false,
         "bad flag syntax: ---p"},
        {{"-=1"},
         CommandLineResult::kError,
         "8084",
         "/etc/tarny-server/system-config.json",
         false,
         "bad flag syntax: -=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = parse_command_line(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == CommandLineResult::kError) {
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        if (c.outcome == CommandLineResult::kHelp) continue;
        EXPECT_EQ(r.options.port, c.port);
        EXPECT_EQ(r.options.config_path, c.config_path);
        EXPECT_EQ(r.options.show_version, c.show_version);
    }
}

TEST(CommandLine, UsageListsOptionsAlphabeticallyWithDefaults) {
    std::string usage = usage_text("tarny-server");
    auto c = usage.find("-c string"), p = usage.find("-p string"), v = usage.find("-v\t");
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(p, std::string::npos);
    ASSERT_NE(v, std::string::npos);
    EXPECT_LT(c, p);
    EXPECT_LT(p, v);
    EXPECT_NE(usage.find("(default \"8084\")"), std::string::npos);
    EXPECT_NE(usage.find("(default \"/etc/tarny-server/system-config.json\")"), std::string::npos);
}

TEST(Version, IsTheTrimmedBuildVersion) {
    EXPECT_EQ(build_version(), "2.2.0");
}

// ---- os-release ----

class OsRelease : public testing::Test {
  protected:
    // One file per process: test runners may run these tests in parallel.
    std::string path = testing::TempDir() + "os-release-test-" + std::to_string(getpid());
    void write(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(OsRelease, FindsTheFirstIdLineAsTheRulesSay) {
    struct Case {
        std::string content;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"NAME=\"Debian\"\nID=debian\n", "debian"},
        {"ID=\"debian\"\n", "debian"},
        {"ID=ubuntu", "ubuntu"},  // last line without a line feed
        {"ID=\n", ""},
        {"ID=\"\"\"x'y z\"\"\n", "x'y z"},
        {"ID='alpine'\n", "'alpine'"},
        {"ID=fedora\r\nID=second\n", "fedora"},
        {"VERSION_ID=12\nID=debian\n", "debian"},
        {" ID=debian\n", std::nullopt},
        {"id=debian\n", std::nullopt},
        {"VERSION_ID=12\n", std::nullopt},
        {"", std::nullopt},
        {std::string(65535, 'x') + "\nID=long-line-fits\n", "long-line-fits"},
        {std::string(65536, 'x') + "\nID=after-overlong-line\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        write(c.content);
        auto r = detectLinuxDistro(path);
        EXPECT_EQ(r.id, c.id);
        if (!c.id) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST_F(OsRelease, MissingFileIsAnError) {
    auto r = detectLinuxDistro(path + ".missing");
    EXPECT_FALSE(r.id);
    EXPECT_EQ(detectLinuxDistro(path + ".missing").id, std::nullopt);
}

TEST_F(OsRelease, NoIdLineGivesItsOwnError) {
    write("NAME=x\n");
    EXPECT_EQ(detectLinuxDistro(path).error, "ID not found in /etc/os-release");
}

// ---- configuration file ----

struct ConfigRun {
    ConfigResult result;
    std::vector<std::string> lines;
};

ConfigRun run_parse(std::string_view content) {
    ConfigRun run;
    run.result = parse_config(content, [&](std::string line) { run.lines.push_back(line); });
    return run;
}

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
    EXPECT_FALSE(config.weather_points[0].tpid);
    EXPECT_EQ(config.weather_points[1].tpid, "S-001-002");
    EXPECT_EQ(config.weather_points[1].position.lat, "52.10");
    std::vector<std::string> expected = {
        "# external_data_method=direct external_data_url=http://other:8084/api/data \n",
        "# weather_point slug=oak7_buiten method=open_meteo_com tpid= lat=52.10 long=5.10 \n",
        "# weather_point slug=oak7_binnen method=tarny tpid=S-001-002 lat=52.10 long=5.10 \n",
    };
    EXPECT_EQ(run.lines, expected);
}

TEST(ConfigFile, AcceptsEmptyUrlEmptyPointsAndLastDuplicateMember) {
    auto run = run_parse(R"({"external_data_method":"direct","external_data_method":"indirect",)"
                         R"("external_data_url":"","weather_points":[]})");
    ASSERT_TRUE(run.result.ok()) << run.result.error;
    EXPECT_EQ(run.result.config.external_data_method, "indirect");
    EXPECT_EQ(run.lines.size(), 1u);
}

TEST(ConfigFile, EachFaultStopsWithItsMessage) {
    const std::string method_key = "Error reading key: system-config.json {external_data_method} !";
    const std::string method_value =
        "Error invalid key (not: direct|indirect): system-config.json {external_data_method} !";
    const std::string url_key = "Error reading key: system-config.json {external_data_url} !";
    auto with_points = [](std::string points) {
        return R"({"external_data_method":"direct","external_data_url":"","weather_points":)" +
               points + "}";
    };
    const std::string point_ok =
        R"({"slug":"a","method":"m","position":{"lat":"1.00","long":"2.00"}})";
    struct Case {
        std::string content;
        std::string error;
        size_t lines_before = 0;
    };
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
    for (std::string_view content : {"", "{", "[1,2]", "42", "\"text\"", "{} {}", "\xff"}) {
        SCOPED_TRACE(content);
        auto run = run_parse(content);
        EXPECT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error.find("Error reading key"), std::string::npos);
        EXPECT_TRUE(run.lines.empty());
    }
}

TEST(ConfigFile, ReadErrorsNameOperationPathAndReason) {
    std::string error;
    EXPECT_FALSE(read_whole_file("/nonexistent/system-config.json", error));
    EXPECT_EQ(error, "open /nonexistent/system-config.json: no such file or directory");
    EXPECT_FALSE(read_whole_file(testing::TempDir(), error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarny
