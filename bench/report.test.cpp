#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bench {
namespace {

Figures figures(double lag_p50, double lag_p99, double lag_max, double spread_p99, double cpu,
                double rss) {
    Figures f;
    f.ok = true;
    f.lag_p50 = lag_p50;
    f.lag_p99 = lag_p99;
    f.lag_max = lag_max;
    f.spread_p99 = spread_p99;
    f.pushes = 2;
    f.cpu_percent = cpu;
    f.peak_rss_mb = rss;
    return f;
}

// The missed targets that start with one of `prefixes`, in order; everything else missed
// must be among them too, so that a case names all it misses.
void expect_misses(const std::vector<std::string>& misses, std::vector<std::string> prefixes,
                   const std::string& name) {
    ASSERT_EQ(misses.size(), prefixes.size()) << name << ": " << ::testing::PrintToString(misses);
    for (size_t i = 0; i < misses.size(); ++i)
        EXPECT_TRUE(misses[i].starts_with(prefixes[i])) << name << ": " << misses[i];
}

TEST(MissedTargets, StalledScenariosUseTheTighterRatiosWithEitherReader) {
    // The peer of every case: lag 1 / 2 / 4 ms, spread 100 ms, CPU 2 %, 60 MB (under
    // tarny-load's absolute limits, so that only the ratios decide).
    const Figures peer = figures(1, 2, 4, 100, 2, 60);
    struct Case {
        const char* name;
        Figures tarny;
        std::vector<std::string> misses;
    };
    const Case cases[] = {
        {"exactly at every bound", figures(0.5, 1.4, 4, 100, 1.2, 30), {}},
        {"p50 half and a little", figures(0.51, 1.4, 4, 100, 1.2, 30), {"lag p50 0.51"}},
        {"p99 past 0.7", figures(0.5, 1.42, 4, 100, 1.2, 30), {"lag p99 0.71"}},
        {"max past the peer's", figures(0.5, 1.4, 4.2, 100, 1.2, 30), {"lag max 1.05"}},
        {"spread past the peer's", figures(0.5, 1.4, 4, 130, 1.2, 30), {"spread p99 1.30"}},
        {"CPU and memory", figures(0.5, 1.4, 4, 100, 1.3, 31), {"CPU 0.65", "peak RSS 0.52"}},
    };
    for (Reader reader : {Reader::kCpp, Reader::kBrowser}) {
        for (const Case& c : cases) {
            Figures t = c.tarny;
            t.stalled_closed = 5;  // so that tarny-load's closing check holds
            expect_misses(missed_targets(reader, 100, 5, t, peer), c.misses,
                          std::string(reader_name(reader)) + ": " + c.name);
        }
    }
}

TEST(MissedTargets, AbsoluteLimitsAndTheClosingCheckAreTarnyLoadsOnly) {
    const Figures peer = figures(100, 200, 400, 1000, 10, 80);
    Figures slow = figures(30, 60, 90, 200, 3, 30);  // far under the peer, over 2 ms and 50 ms
    slow.stalled_closed = 0;
    expect_misses(missed_targets(Reader::kCpp, 100, 0, slow, peer),
                  {"lag p99 60.00 ms > 2 ms", "lag max 90.0 ms > 50 ms"}, "cpp");
    expect_misses(missed_targets(Reader::kBrowser, 100, 0, slow, peer), {}, "browser");
    // With stalled clients tarny-load's must be closed; the browser-like reader's cannot be.
    expect_misses(missed_targets(Reader::kBrowser, 100, 5, slow, peer), {}, "browser stalled");
    auto cpp = missed_targets(Reader::kCpp, 100, 5, slow, peer);
    EXPECT_TRUE(std::any_of(cpp.begin(), cpp.end(), [](const std::string& m) {
        return m == "0 of 5 stalled clients closed";
    })) << ::testing::PrintToString(cpp);
}

TEST(MissedTargets, LostSecondsAndFailedRunsAreAlwaysMissed) {
    Figures t = figures(1, 2, 3, 4, 1, 10);
    t.missed = 2;
    auto misses = missed_targets(Reader::kBrowser, 100, 0, t, figures(10, 20, 40, 100, 2, 60));
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0], "2 missed / 0 repeated seconds");
    EXPECT_EQ(missed_targets(Reader::kCpp, 1, 0, Figures{}, t),
              std::vector<std::string>{"run failed"});
}

TEST(ExitStatus, FailsOnlyForARunThatMeasuredNothingOrALostSecond) {
    Figures good = figures(1, 2, 3, 4, 1, 10);
    Figures repeated = good;
    repeated.repeated = 1;
    Figures failed;
    struct Case {
        const char* name;
        std::vector<Figures> runs;
        bool any_failed;
        int expected;
    };
    const Case cases[] = {
        {"all good, ratios aside", {good, good}, false, 0},
        {"a repeated second", {good, repeated}, false, 3},
        {"a failed tarny run", {good, failed}, false, 1},
        {"a failed peer run", {good}, true, 1},
        {"failure wins over a lost second", {repeated, failed}, false, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exit_status(c.runs, c.any_failed), c.expected) << c.name;
}

TEST(StormTargets, BackNoLaterThanThePeerWithHalfItsMemory) {
    auto storm = [](size_t restored, double max_s, double rss) {
        StormFigures f;
        f.ok = true;
        f.clients = 100;
        f.restored = restored;
        f.restore_max_s = max_s;
        f.peak_rss_mb = rss;
        return f;
    };
    const StormFigures peer = storm(100, 3.5, 60);
    struct Case {
        const char* name;
        StormFigures tarny;
        std::vector<std::string> misses;
    };
    const Case cases[] = {
        {"level with the peer", storm(100, 3.5, 30), {}},
        {"later than the peer", storm(100, 3.6, 30), {"full state everywhere after 3.60 s"}},
        {"more than half its memory", storm(100, 3.0, 31), {"peak RSS 0.52"}},
        {"some never back", storm(98, 3.0, 20), {"2 of 100 browsers never got"}},
    };
    for (const Case& c : cases)
        expect_misses(missed_storm_targets(c.tarny, peer), c.misses, c.name);
    // A peer that did not bring everybody back sets no time to beat.
    expect_misses(missed_storm_targets(storm(100, 9, 20), storm(90, 3, 60)), {}, "peer short");
}

TEST(Table, RowsNameTheReader) {
    Figures f = figures(1, 2, 3, 4, 1, 10);
    EXPECT_TRUE(figures_row("tarny", "browser", "100 (5 stall)", f)
                    .starts_with("| tarny | browser | 100 (5 stall) | 1.00 | 2.00 |"));
    EXPECT_EQ(figures_row("peer", "cpp", "1", Figures{}),
              "| peer | cpp | 1 | run failed | | | | | | | |\n");
    EXPECT_TRUE(
        ratio_row("cpp", "100", f, figures(2, 8, 3, 8, 4, 40))
            .starts_with("| ratio | cpp | 100 | 0.50 | 0.25 | 1.00 | = | 0.50 | 0.25 | 0.25 |"));
    // Every row has as many cells as the head has columns.
    auto cells = [](const std::string& row) { return std::count(row.begin(), row.end(), '|'); };
    std::string head = table_head(10, 1000);
    std::string header_line = head.substr(head.find("| server"));
    header_line = header_line.substr(0, header_line.find('\n'));
    EXPECT_EQ(cells(figures_row("tarny", "cpp", "1", f)), cells(header_line));
    EXPECT_EQ(cells(ratio_row("cpp", "1", f, f)), cells(header_line));
}

}  // namespace
}  // namespace bench
