/*
 * Checks the build version string and how detectLinuxDistro picks the ID out of an os-release
 * file. The fixture owns one temporary path: a test writes content there, passes the path in and
 * compares the returned id and error.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tarny {
namespace {

TEST(Version, IsTheTrimmedBuildVersion) {
    EXPECT_EQ(build_version(), "2.2.0");
}

class OsRelease : public testing::Test {
  protected:
    // One file per process: test runners may run these tests in parallel.
    std::string path = testing::TempDir() + "os-release-test-" + std::to_string(getpid());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the detector opens it; binary mode keeps "\r\n" as given.
    void write(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(OsRelease, FindsTheFirstIdLineAsTheRulesSay) {
    struct Case {
        std::string content;
        std::optional<std::string> id;
    };
    // Double quotes are stripped however many there are, single quotes stay. A line of 65535
    // characters is passed over, while one of 65536 ends the search with an error.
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
        // An empty ID value still counts as found, so only nullopt requires an error.
        if (!c.id) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST_F(OsRelease, MissingFileIsAnErrorNamingThePath) {
    std::string missing = path + ".missing";
    auto r = detectLinuxDistro(missing);
    EXPECT_EQ(r.id, std::nullopt);
    EXPECT_EQ(r.error, "open " + missing + ": " + std::strerror(ENOENT));
}

TEST_F(OsRelease, NoIdLineGivesItsOwnError) {
    write("NAME=x\n");
    EXPECT_EQ(detectLinuxDistro(path).error, "ID not found in /etc/os-release");
}

}  // namespace
}  // namespace tarny
