#include "startup/command_line.h"

#include <gtest/gtest.h>

namespace tarny {
namespace {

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

}  // namespace
}  // namespace tarny
