/*
 * Checks the parsers on literal text, then read_proc_sample on a made-up tree and on this very
 * process, and last the descriptor count and the percentage. The literal cases pin exact values
 * and refusals; the live ones compare readings taken before and after some work, as the real
 * numbers vary from run to run.
 */
#include "support/proc_sample.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tarny::test {
namespace {

// With S as field 3, 250 is field 14 and 50 is field 15: 300 ticks make 3.0 s at 100 per second
// and 0.3 s at 1000. The last number is too large for a long long, which does not matter because
// parsing ends at field 15.
TEST(ParseStat, SumsUserAndSystemTicksAfterTheCommandName) {
    // utime 250 and stime 50 ticks; the command name holds blanks and a parenthesis.
    const char* stat =
        "4242 (tarny (x) srv) S 1 4242 4242 0 -1 4194560 1200 0 3 0 250 50 0 0 20 0 3 0 99 "
        "123456 789 18446744073709551615\n";
    EXPECT_EQ(parse_stat_cpu_seconds(stat, 100), 3.0);
    EXPECT_EQ(parse_stat_cpu_seconds(stat, 1000), 0.3);
}

TEST(ParseStat, RefusesTruncatedOrMalformedLines) {
    struct Case {
        const char* stat;
        long ticks;
    };
    // The last two lines have all their fields: one fails on the letter inside utime, the other on
    // its tick rate of zero.
    const Case cases[] = {
        {"4242 (srv) S 1 4242 4242 0 -1 4194560 1200 0 3 0 250", 100},   // no stime
        {"4242 srv S 1 4242 4242 0 -1 4194560 1200 0 3 0 250 50", 100},  // no parentheses
        {"4242 (srv) S 1 4242 4242 0 -1 4194560 1200 0 3 0 2x0 50", 100},
        {"4242 (srv) S 1 4242 4242 0 -1 4194560 1200 0 3 0 250 50", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_stat_cpu_seconds(c.stat, c.ticks), std::nullopt) << c.stat;
}

TEST(ParseStatus, ReadsTheNamedKilobyteLineOnly) {
    const char* status =
        "Name:\ttarny-server\nVmPeak:\t  900000 kB\nVmHWM:\t   38120 kB\nVmRSS:\t   30512 kB\n"
        "Threads:\t7\n";
    EXPECT_EQ(parse_status_kb(status, "VmHWM"), 38120);
    EXPECT_EQ(parse_status_kb(status, "VmRSS"), 30512);
    EXPECT_EQ(parse_status_kb(status, "VmSwap"), std::nullopt);
    EXPECT_EQ(parse_status_kb(status, "Threads"), std::nullopt);  // no kB unit
    EXPECT_EQ(parse_status_kb(status, "Vm"), std::nullopt);       // a prefix is no name
}

TEST(ReadProcSample, ReadsAFakeProcTree) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // trees.
    auto root =
        std::filesystem::temp_directory_path() / ("proc_sample_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "77");
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before anything reads it. The tick counts are multiples of the machine's own rate, which
    // makes 3 + 1 = 4 seconds at whatever rate it uses.
    std::ofstream(root / "77" / "stat")
        << "77 (srv) R 1 77 77 0 -1 0 0 0 0 0 " << 3 * sysconf(_SC_CLK_TCK) << " "
        << sysconf(_SC_CLK_TCK) << " 0 0\n";
    std::ofstream(root / "77" / "status") << "VmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n";
    auto sample = read_proc_sample(77, root.string());
    ASSERT_TRUE(sample.has_value());
    EXPECT_DOUBLE_EQ(sample->cpu_seconds, 4.0);
    EXPECT_EQ(sample->rss_kb, 1024);
    EXPECT_EQ(sample->peak_rss_kb, 2048);
    EXPECT_EQ(read_proc_sample(78, root.string()), std::nullopt);
    std::filesystem::remove_all(root);
}

TEST(ReadProcSample, SeesThisProcessUseCpu) {
    auto before = read_proc_sample(getpid());
    ASSERT_TRUE(before.has_value());
    // Spin for 300 ms of wall time; at least some of it is ours even on a busy machine.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // volatile keeps the additions from being optimised away.
    volatile unsigned long sink = 0;
    while (std::chrono::steady_clock::now() < until)
        sink = sink + 1;
    auto after = read_proc_sample(getpid());
    ASSERT_TRUE(after.has_value());
    // CPU time moves in whole ticks; at 100 per second one tick is 10 ms, well below the 300 ms
    // spent spinning.
    EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
    EXPECT_GT(after->rss_kb, 0);
    EXPECT_GE(after->peak_rss_kb, after->rss_kb);
}

TEST(OpenDescriptors, CountsWhatThisProcessOpens) {
    const std::size_t before = open_descriptors(getpid());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Each count includes the descriptor that the directory listing itself holds open; it is in
    // both numbers, so the difference is just the two pipe ends.
    EXPECT_EQ(open_descriptors(getpid()), before + 2);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(open_descriptors(getpid()), before);
    EXPECT_EQ(open_descriptors(77, "/nonexistent"), 0u);
}

TEST(CpuPercent, IsCpuTimeOverWallTime) {
    ProcSample a{10.0, 0, 0}, b{10.5, 0, 0};
    EXPECT_DOUBLE_EQ(cpu_percent(a, b, 2.0), 25.0);
    EXPECT_DOUBLE_EQ(cpu_percent(a, b, 0.5), 100.0);
    EXPECT_DOUBLE_EQ(cpu_percent(a, b, 0.0), 0.0);
}

}  // namespace
}  // namespace tarny::test
