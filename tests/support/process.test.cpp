#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Output arriving in pieces is waited for as it comes, and kept in the log file as well.
TEST(ChildProcess, SeesOutputAsItArrivesAndKeepsItInTheLog) {
    const std::string log = write_temp_file("child.log", "earlier run\n");
    ChildProcess child(
        "/bin/sh", {"-c", "printf win; sleep 0.2; echo \"$REST\"; echo oops >&2; exec sleep 30"},
        {"REST=dow-start"}, log);
    EXPECT_TRUE(child.wait_for_out("window-start\n", 5s)) << child.out();
    EXPECT_TRUE(child.wait_for_err("oops\n", 5s)) << child.err();
    EXPECT_FALSE(child.wait_for_out("window-end", 100ms));
    EXPECT_EQ(child.stop(5s), -SIGTERM);
    EXPECT_EQ(child.out(), "window-start\n");
    const std::string logged = read_file(log);
    EXPECT_TRUE(logged.starts_with("earlier run\n")) << logged;
    EXPECT_NE(logged.find("window-start\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("oops\n"), std::string::npos) << logged;
}

// Asked to stop, a child that ends by itself gives its own status; one that ignores the
// request is killed once the grace time is over.
TEST(ChildProcess, StopEndsTheChildOneWayOrTheOther) {
    struct Case {
        const char* script;
        int status;
    };
    const Case cases[] = {
        {"trap 'exit 3' TERM; echo ready; while :; do sleep 0.05; done", 3},
        {"trap '' TERM; echo ready; while :; do sleep 0.05; done", -SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(child.wait_for_out("ready", 5s));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(child.stop(300ms), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(child.wait_exit(0ms), c.status);
    }
}

TEST(ChildProcess, ThrowsWhenTheProgramCannotStart) {
    EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
}  // namespace tarny::test
