#include "status/process_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace tarny {
namespace {

// A line as the kernel writes it, for a command whose name holds a space and parentheses:
// 250 + 50 ticks of CPU, 123456789 bytes of virtual memory, 1000 resident pages.
const std::string kStat =
    "4242 (tarny (x) y) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 50 0 0 20 0 7 0 "
    "12345 123456789 1000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStats, ReadsCpuAndMemoryPastTheCommandName) {
    const ProcessStats stats = parse_proc_stat(kStat, 100, 4096);
    EXPECT_EQ(stats.cpu_seconds, 3.0);
    EXPECT_EQ(stats.virtual_bytes, 123456789u);
    EXPECT_EQ(stats.resident_bytes, 1000u * 4096);
}

TEST(ProcessStats, TextThatIsNoStatLineGivesNothing) {
    for (const std::string& text :
         {std::string(), std::string("garbage"), kStat.substr(0, kStat.find(" 123456789")),
          std::string("1 (a) S x y z")}) {
        const ProcessStats stats = parse_proc_stat(text, 100, 4096);
        EXPECT_FALSE(stats.cpu_seconds) << text;
        EXPECT_FALSE(stats.virtual_bytes) << text;
        EXPECT_FALSE(stats.resident_bytes) << text;
    }
    std::string bad_ticks = kStat;
    bad_ticks.replace(bad_ticks.find(" 250 "), 5, " 2x0 ");
    EXPECT_FALSE(parse_proc_stat(bad_ticks, 100, 4096).cpu_seconds);
    EXPECT_EQ(parse_proc_stat(bad_ticks, 100, 4096).virtual_bytes, 123456789u);
}

// This process's own figures: what /metrics reports for the server.
TEST(ProcessStats, ThisProcessHasEveryFigure) {
    const ProcessStats stats = read_process_stats();
    ASSERT_TRUE(stats.cpu_seconds && stats.resident_bytes && stats.virtual_bytes &&
                stats.open_fds && stats.max_fds);
    EXPECT_GE(*stats.cpu_seconds, 0.0);
    EXPECT_GT(*stats.resident_bytes, 1u << 20);
    EXPECT_GE(*stats.virtual_bytes, *stats.resident_bytes);
    EXPECT_GE(*stats.open_fds, 3u);  // the standard streams at least
    EXPECT_GE(*stats.max_fds, *stats.open_fds);
}

}  // namespace
}  // namespace tarny
