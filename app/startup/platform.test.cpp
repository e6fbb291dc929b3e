/*
 * Checks the platform functions against the real build and against files written for the purpose.
 * The architecture name is compared with the ELF header of the running test executable, so the
 * test needs /proc and a machine listed in its table. The OsRelease fixture supplies a temporary
 * file that each case overwrites before calling detectLinuxDistro, and removes it after each test.
 */
#include "startup/platform.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tarny {
namespace {

TEST(Version, IsTheTrimmedBuildVersion) {
    // This literal has to change together with the compiled-in version.
    EXPECT_EQ(build_version(), "2.2.0");
}

// The name must match the machine that the running executable's own ELF header names: a
// binary built for another target carries another name.
TEST(BuildArch, NamesTheMachineThisExecutableWasBuiltFor) {
    Elf32_Ehdr header{};  // the fields up to e_machine are the same in both ELF classes
    std::ifstream self("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(self.read(reinterpret_cast<char*>(&header), sizeof header));
    // The length of 4 is explicit because the identification bytes are not a null-terminated
    // string.
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(header.e_ident), 4), ELFMAG);
    const bool is_64_bit = header.e_ident[EI_CLASS] == ELFCLASS64;
    const bool is_little_endian = header.e_ident[EI_DATA] == ELFDATA2LSB;
    struct Machine {
        Elf32_Half machine;
        bool is_64_bit;
        std::string_view name;
    };
    // The class is matched along with the machine: a 32-bit x86-64 executable, for instance, finds
    // no row and fails the check below instead of passing as "amd64".
    const Machine names[] = {
        {EM_X86_64, true, "amd64"}, {EM_AARCH64, true, "arm64"},     {EM_ARM, false, "arm"},
        {EM_386, false, "386"},     {EM_RISCV, true, "riscv64"},     {EM_PPC64, true, "ppc64le"},
        {EM_S390, true, "s390x"},   {EM_LOONGARCH, true, "loong64"},
    };
    std::string_view expected;
    for (const Machine& m : names) {
        if (m.machine == header.e_machine && m.is_64_bit == is_64_bit) expected = m.name;
    }
    ASSERT_FALSE(expected.empty()) << "ELF machine " << header.e_machine;
    // ELF uses one machine number for both byte orders of 64-bit PowerPC, so the "le" in the name
    // needs its own check.
    if (expected == "ppc64le") {
        ASSERT_TRUE(is_little_endian);
    }
    EXPECT_EQ(kBuildArch, expected);
}

class OsRelease : public testing::Test {
  protected:
    // One file per process: test runners may run these tests in parallel.
    std::string path = testing::TempDir() + "os-release-test-" + std::to_string(getpid());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read back.
    void write(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    // The result is ignored, as a test may never have written the file.
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(OsRelease, FindsTheFirstIdLineAsTheRulesSay) {
    struct Case {
        std::string content;
        std::optional<std::string> id;
    };
    // An empty string means an "ID=" line without a value, while nullopt means an error. The last
    // two rows sit on the length limit: 65535 bytes and a line feed fit, and one byte more ends
    // the scan before the ID line is reached.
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
        // Shortened so that the two very long lines do not flood a failure report.
        SCOPED_TRACE(c.content.substr(0, 40));
        write(c.content);
        auto r = detectLinuxDistro(path);
        EXPECT_EQ(r.id, c.id);
        if (!c.id) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST_F(OsRelease, MissingFileIsAnErrorNamingThePath) {
    std::string missing = path + ".missing";
    auto r = detectLinuxDistro(missing);
    EXPECT_EQ(r.id, std::nullopt);
    // Taken from strerror, so the expected reason follows the C library's wording.
    EXPECT_EQ(r.error, "open " + missing + ": " + std::strerror(ENOENT));
}

TEST_F(OsRelease, NoIdLineGivesItsOwnError) {
    write("NAME=x\n");
    EXPECT_EQ(detectLinuxDistro(path).error, "ID not found in /etc/os-release");
}

}  // namespace
}  // namespace tarny
