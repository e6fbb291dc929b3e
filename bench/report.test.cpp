/*
 * Checks the target rules, the medians, the exit status and the table layout on hand-made figures,
 * without running a server or a load client. The builders `figures` and `storm` return records
 * that count as measured, and each test changes only the fields it is about. Most of the target
 * tests walk a table of cases and hand the result to expect_misses, which demands the full list of
 * misses in order. The numbers sit on or just past a bound, so a changed factor, or a changed
 * `<=`, shows up as a failing case.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bench {
namespace {

// Fields not passed keep their defaults. `runs` and `tried` are both 0 and therefore equal, so no
// failed run is reported; missed, repeated and dropped are 0 too.
Figures figures(double lag_p50, double lag_p99, double lag_max, double spread_p99, double cpu,
                double rss) {
    Figures f;
    f.ok = true;
    f.lag_p50 = lag_p50;
    f.lag_p99 = lag_p99;
    f.lag_max = lag_max;
    f.spread_p99 = spread_p99;
    // At 1000 clients missed_targets demands at least one complete push, so a 0 here would add a
    // miss to every such case.
    f.pushes = 2;
    f.cpu_percent = cpu;
    f.peak_rss_mb = rss;
    return f;
}

// The missed targets that start with one of `prefixes`, in order; everything else missed
// must be among them too, so that a case names all it misses.
void expect_misses(const std::vector<std::string>& misses, std::vector<std::string> prefixes,
                   const std::string& name) {
    // The sizes must match before the loop indexes `prefixes` by the positions of `misses`. A
    // failed ASSERT leaves only this helper, so the calling test goes on with its next case.
    ASSERT_EQ(misses.size(), prefixes.size()) << name << ": " << ::testing::PrintToString(misses);
    for (size_t i = 0; i < misses.size(); ++i)
        EXPECT_TRUE(misses[i].starts_with(prefixes[i])) << name << ": " << misses[i];
}

TEST(MissedTargets, StalledScenariosBoundTarnyByEachPeerWithEitherReader) {
    // Node's figures: lag 1 / 2 / 4 ms, spread 100 ms, CPU 2 %, 60 MB (under tarny-load's
    // absolute limits, so that only the ratios decide); Go's twice those, except its memory.
    const std::vector<PeerFigures> peers{{"node", figures(1, 2, 4, 100, 2, 60)},
                                         {"go", figures(2, 4, 8, 200, 4, 40)}};
    struct Case {
        const char* name;
        Figures tarny;
        std::vector<std::string> misses;
    };
    // Node allows p50 0.5, p99 1.4, max 4, spread 100, CPU 1.2 and 30 MB; Go allows twice that
    // except for memory, where its bound is 20 MB. The first case therefore takes its memory from
    // Go and the rest from Node. Doubling is exact in binary, so 2 × 0.7 equals 1.4 and 2 × 0.6
    // equals 1.2 without a tolerance.
    const Case cases[] = {
        {"exactly at every bound of both", figures(0.5, 1.4, 4, 100, 1.2, 20), {}},
        {"p50 half and a little of node's",
         figures(0.51, 1.4, 4, 100, 1.2, 20),
         {"lag p50 0.51 × node's > 0.5 ×"}},
        {"p99 past 0.7 of node's", figures(0.5, 1.42, 4, 100, 1.2, 20), {"lag p99 0.71 × node's"}},
        {"max past node's", figures(0.5, 1.4, 4.2, 100, 1.2, 20), {"lag max 1.05 × node's"}},
        {"spread past node's", figures(0.5, 1.4, 4, 130, 1.2, 20), {"spread p99 1.30 × node's"}},
        {"CPU past node's", figures(0.5, 1.4, 4, 100, 1.3, 20), {"CPU 0.65 × node's"}},
        {"memory within node's half, past go's",
         figures(0.5, 1.4, 4, 100, 1.2, 30),
         {"peak RSS 0.75 × go's > 0.5 ×"}},
        {"p50 past both",
         figures(1.2, 1.4, 4, 100, 1.2, 20),
         {"lag p50 1.20 × node's", "lag p50 0.60 × go's"}},
    };
    // 100 clients keep the limits that start at 1000 out of play, so both readers must give the
    // same misses.
    for (Reader reader : {Reader::kCpp, Reader::kBrowser}) {
        for (const Case& c : cases) {
            // Copied because the cases are const and are used again for the second reader.
            Figures t = c.tarny;
            t.stalled_closed = 5;  // so that tarny-load's closing check holds
            expect_misses(missed_targets(reader, 100, 5, t, peers), c.misses,
                          std::string(reader_name(reader)) + ": " + c.name);
        }
    }
}

TEST(MissedTargets, APeerThatFailedBoundsNothing) {
    // Worse than Go's figures in every respect, so each comparison that is made shows. The default
    // Figures{} of the failed peer holds only zeros; if it were not skipped, every figure would be
    // reported as not better than 0.
    const Figures tarny = figures(5, 5, 5, 500, 5, 50);
    expect_misses(missed_targets(Reader::kBrowser, 100, 5, tarny, {{"node", Figures{}}}), {},
                  "failed peer");
    // The failed peer comes first in the list, which shows that it is passed over without ending
    // the loop. Go's ratios follow from the figures: 5 / 1, 5 / 2, 5 / 4, 500 / 100, 5 / 2 and 50
    // / 60.
    expect_misses(missed_targets(Reader::kBrowser, 100, 5, tarny,
                                 {{"node", Figures{}}, {"go", figures(1, 2, 4, 100, 2, 60)}}),
                  {"lag p50 5.00 × go's", "lag p99 2.50 × go's", "lag max 1.25 × go's",
                   "spread p99 5.00 × go's", "CPU 2.50 × go's", "peak RSS 0.83 × go's"},
                  "one of two peers failed");
}

TEST(MissedTargets, ManyBrowserLikeReadersAreBoundByRampAndMemoryOnly) {
    // 1000 browser-like readers, none stalled: every browser connected no later than with
    // each peer, at most half its memory; lag and spread are the reader's own.
    auto ramped = [](Figures f, double ramp_s) {
        // `f` is taken by value, so the change stays in the copy that is returned.
        f.ramp_s = ramp_s;
        return f;
    };
    const std::vector<PeerFigures> peers{{"node", ramped(figures(600, 3000, 3300, 3600, 6, 73), 9)},
                                         {"go", ramped(figures(500, 2000, 2500, 3000, 5, 50), 4)}};
    struct Case {
        const char* name;
        Figures tarny;
        std::vector<std::string> misses;
    };
    // Go sets both bounds here: a ramp of 4 s and 25 MB, against Node's 9 s and 36.5 MB. The first
    // case is behind both peers in lag and spread and still misses nothing. 26 MB is within Node's
    // half but 26 / 50 = 0.52 of Go's.
    const Case cases[] = {
        {"slower figures, quicker ramp, a third of the memory",
         ramped(figures(900, 4000, 5000, 4500, 5, 24), 3),
         {}},
        {"ramp longer than go's",
         ramped(figures(10, 20, 30, 3000, 5, 24), 5),
         {"every browser connected after 5.0 s, with go after 4.0 s"}},
        {"memory past go's half",
         ramped(figures(10, 20, 30, 3000, 5, 26), 3),
         {"peak RSS 0.52 × go's"}},
    };
    for (const Case& c : cases)
        expect_misses(missed_targets(Reader::kBrowser, 1000, 0, c.tarny, peers), c.misses, c.name);
}

TEST(MissedTargets, AbsoluteLimitsAndTheClosingCheckAreTarnyLoadsOnly) {
    const std::vector<PeerFigures> peers{{"node", figures(100, 200, 400, 1000, 10, 80)}};
    Figures slow = figures(30, 60, 90, 200, 3, 30);  // far under the peer, over 2 ms and 50 ms
    // Spelled out although 0 is the default, because the calls with 5 stalled clients below depend
    // on none having been closed.
    slow.stalled_closed = 0;
    // No client is stalled here, so the peer is compared at 1.0 ×, and 60 and 90 ms are well under
    // its 200 and 400. Only the fixed limits are left to fail.
    expect_misses(missed_targets(Reader::kCpp, 100, 0, slow, peers),
                  {"lag p99 60.00 ms > 2 ms", "lag max 90.0 ms > 50 ms"}, "cpp");
    expect_misses(missed_targets(Reader::kBrowser, 100, 0, slow, peers), {}, "browser");
    // With stalled clients tarny-load's must be closed; the browser-like reader's cannot be.
    expect_misses(missed_targets(Reader::kBrowser, 100, 5, slow, peers), {}, "browser stalled");
    // The two fixed lag limits are missed here as well, so the test searches for the one message
    // about closing instead of listing them all.
    auto cpp = missed_targets(Reader::kCpp, 100, 5, slow, peers);
    EXPECT_TRUE(std::any_of(cpp.begin(), cpp.end(), [](const std::string& m) {
        return m == "0 of 5 stalled clients closed";
    })) << ::testing::PrintToString(cpp);
    // At 1000 the spread limit is tarny-load's; CPU and memory limits hold for both readers.
    Figures wide = figures(1, 2, 3, 1500, 30, 45);
    // Equal to the stall count passed below, so the closing check holds for tarny-load and stays
    // out of the expected list. The lag p99 of 2 ms is within the 10 ms allowed at 1000 clients.
    wide.stalled_closed = 10;
    expect_misses(missed_targets(Reader::kCpp, 1000, 10, wide, {}),
                  {"spread p99 1500 ms > 1000 ms", "CPU 30.0 % > 25 %", "peak RSS 45.0 MB > 40 MB"},
                  "cpp at 1000");
    expect_misses(missed_targets(Reader::kBrowser, 1000, 10, wide, {}),
                  {"CPU 30.0 % > 25 %", "peak RSS 45.0 MB > 40 MB"}, "browser at 1000");
}

TEST(MissedTargets, LostSecondsAndFailedRunsAreAlwaysMissed) {
    // Better than the peer in every compared figure, so the lost seconds are the only possible
    // miss.
    Figures t = figures(1, 2, 3, 4, 1, 10);
    t.missed = 2;
    auto misses =
        missed_targets(Reader::kBrowser, 100, 0, t, {{"node", figures(10, 20, 40, 100, 2, 60)}});
    // An ASSERT because the next line reads misses[0], which does not exist in an empty list.
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0], "2 missed / 0 repeated seconds");
    // A failed record gives this one message and no comparison with the peer, whose figures do not
    // matter here.
    EXPECT_EQ(missed_targets(Reader::kCpp, 1, 0, Figures{}, {{"node", t}}),
              std::vector<std::string>{"run failed"});
    // The two measured runs are alike, so their median has the same figures, with `runs` 2 and
    // `tried` 3. The failed run costs a miss without pulling any figure towards 0.
    Figures two_of_three =
        median_of({figures(1, 2, 3, 4, 1, 10), Figures{}, figures(1, 2, 3, 4, 1, 10)});
    expect_misses(missed_targets(Reader::kBrowser, 100, 0, two_of_three, {}),
                  {"1 of 3 runs failed"}, "a failed repeat");
}

TEST(IsTarget, OnlyTheNewcomerModeIsWeighed) {
    EXPECT_TRUE(is_target(Arrival::kNewcomer));
    EXPECT_FALSE(is_target(Arrival::kEveryone));
    // The list is not empty, yet the verdict leaves it out because the scenario is no target.
    EXPECT_EQ(verdict(false, {"run failed"}), "measured, not a target");
    EXPECT_EQ(verdict(true, {}), "every target met");
    EXPECT_EQ(verdict(true, {"a", "b"}), "MISSED: a; b");
}

TEST(MedianOf, EachFigureItsMedianAndTheWorstOfWhatIsNoNoise) {
    auto run = [](double p50, double rss, int64_t missed, size_t closed, size_t incomplete) {
        // The other lags, the spread and the CPU are fixed multiples of p50, so the expected
        // maximum can be worked out as 3 × p50 without a column of its own.
        Figures f = figures(p50, 2 * p50, 3 * p50, 10 * p50, p50 / 10, rss);
        f.missed = missed;
        f.stalled_closed = closed;
        // Complete and incomplete pushes add up to 6 in every run; the check of their sum below
        // fails if the median takes the two from different runs. `incomplete` must not exceed 6,
        // as the subtraction is unsigned.
        f.pushes = 6 - incomplete;
        f.incomplete = incomplete;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<Figures> runs;
        double p50, rss;
        int64_t missed;
        size_t closed, incomplete, measured;
    };
    // In the case of three runs p50 comes from the third (4) and memory from the first (21), so
    // each figure is sorted for itself. In the worst-run case the 3 missed seconds and the 4
    // closed clients are the second run's and the 2 incomplete pushes the third's. The failed
    // run's zeros would drag p50 from 6 to 5 if they counted.
    const Case cases[] = {
        {"one run is itself", {run(3, 20, 0, 5, 0)}, 3, 20, 0, 5, 0, 1},
        {"the middle of three, whatever the order",
         {run(9, 21, 0, 5, 0), run(1, 25, 0, 5, 0), run(4, 14, 0, 5, 0)},
         4,
         21,
         0,
         5,
         0,
         3},
        {"of two, the mean of both", {run(2, 20, 0, 5, 0), run(4, 30, 0, 5, 0)}, 3, 25, 0, 5, 0, 2},
        {"a lost second, a stalled client left open and a short push are the worst run's",
         {run(1, 20, 0, 5, 0), run(2, 20, 3, 4, 1), run(3, 20, 1, 5, 2)},
         2,
         20,
         3,
         4,
         2,
         3},
        {"failed runs are left out",
         {Figures{}, run(5, 20, 0, 5, 0), run(7, 22, 0, 5, 0)},
         6,
         21,
         0,
         5,
         0,
         2},
    };
    for (const Case& c : cases) {
        Figures m = median_of(c.runs);
        EXPECT_TRUE(m.ok) << c.name;
        EXPECT_DOUBLE_EQ(m.lag_p50, c.p50) << c.name;
        EXPECT_DOUBLE_EQ(m.lag_max, 3 * c.p50) << c.name;
        EXPECT_DOUBLE_EQ(m.peak_rss_mb, c.rss) << c.name;
        EXPECT_EQ(m.missed, c.missed) << c.name;
        EXPECT_EQ(m.stalled_closed, c.closed) << c.name;
        EXPECT_EQ(m.incomplete, c.incomplete) << c.name;
        // With 6 + 0, 5 + 1 and 4 + 2 in the worst-run case the result has to be 4 and 2.
        EXPECT_EQ(m.pushes + m.incomplete, 6u) << c.name;
        EXPECT_EQ(m.runs, c.measured) << c.name;
        EXPECT_EQ(m.tried, c.runs.size()) << c.name;
    }
    // No run measured, so there is no median to take, but the attempts are still counted for the
    // table's last cell.
    Figures none = median_of({Figures{}, Figures{}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.tried, 2u);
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
    // The failed peer run is passed only through the flag, as the list holds tarny's runs alone.
    // In the last case the lost second stands before the failure, so stopping at the first bad run
    // would give 3 instead of 1.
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

// The p50 and CPU stay 0, which is harmless for the target checks, since those read only the
// browsers back, the longest restore and the memory. The count of clients is fixed at 100, so a
// smaller `restored` means that some stayed away.
StormFigures storm(size_t restored, double max_s, double rss) {
    StormFigures f;
    f.ok = true;
    f.clients = 100;
    f.restored = restored;
    f.restore_max_s = max_s;
    f.peak_rss_mb = rss;
    return f;
}

TEST(StormTargets, BackNoLaterThanEachPeerWithHalfItsMemory) {
    const std::vector<PeerStorm> peers{{"node", storm(100, 3.5, 60)}, {"go", storm(100, 4, 40)}};
    struct Case {
        const char* name;
        StormFigures tarny;
        std::vector<std::string> misses;
    };
    // Node bounds the time at 3.5 s and Go the memory at 20 MB, half of its 40. The first case
    // sits exactly on both and passes. The 3.6 s case is past Node's 3.5 but within Go's 4, so
    // just one peer is named.
    const Case cases[] = {
        {"level with the quicker peer", storm(100, 3.5, 20), {}},
        {"later than node, not go",
         storm(100, 3.6, 20),
         {"full state everywhere after 3.60 s, with node"}},
        {"later than both",
         storm(100, 4.5, 20),
         {"full state everywhere after 4.50 s, with node",
          "full state everywhere after 4.50 s, with go"}},
        {"more than half go's memory", storm(100, 3.0, 21), {"peak RSS 0.53 × go's"}},
        {"some never back", storm(98, 3.0, 20), {"2 of 100 browsers never got"}},
    };
    for (const Case& c : cases)
        expect_misses(missed_storm_targets(c.tarny, peers), c.misses, c.name);
    // A peer that did not bring everybody back sets no time to beat.
    expect_misses(missed_storm_targets(storm(100, 9, 20), {{"node", storm(90, 3, 60)}}), {},
                  "peer short");
}

// The storm that failed has 0 restored; counted in, it would make the minimum 0 instead of 97. The
// medians are over 5, 3 and 4 s and over 20, 30 and 25 MB.
TEST(StormTargets, TheMedianStormKeepsTheFewestBack) {
    StormFigures m = median_of(std::vector<StormFigures>{storm(100, 5, 20), storm(97, 3, 30),
                                                         StormFigures{}, storm(100, 4, 25)});
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.restored, 97u);
    EXPECT_DOUBLE_EQ(m.restore_max_s, 4);
    EXPECT_DOUBLE_EQ(m.peak_rss_mb, 25);
    EXPECT_EQ(m.runs, 3u);
    EXPECT_EQ(m.tried, 4u);
    // Both counts are differences: 4 tried less 3 measured, and 100 browsers less 97 back. Without
    // peers nothing else can be missed.
    expect_misses(missed_storm_targets(m, {}), {"1 of 4 runs failed", "3 of 100 browsers"},
                  "median storm");
}

TEST(Table, RowsNameTheReaderAndThePeer) {
    Figures f = figures(1, 2, 3, 4, 1, 10);
    // `figures` leaves both at 0, which would print "0" in the last cell; equal counts print as
    // the plain number 3.
    f.runs = f.tried = 3;
    EXPECT_TRUE(figures_row("tarny", "browser", "100 (5 stall)", f)
                    .starts_with("| tarny | browser | 100 (5 stall) | 1.00 | 2.00 |"));
    EXPECT_TRUE(figures_row("tarny", "cpp", "1", f).ends_with("| 3 |\n"));
    Figures short_run = f;
    short_run.runs = 2;
    EXPECT_TRUE(figures_row("go", "cpp", "1", short_run).ends_with("| 2 of 3 |\n"));
    Figures failed;
    failed.tried = 3;
    EXPECT_EQ(figures_row("node", "cpp", "1", failed),
              "| node | cpp | 1 | run failed | | | | | | | | 0 of 3 |\n");
    // From left to right: 1 / 2, 2 / 8, 3 / 3, then "=" because neither side lost a second, 4 / 8,
    // 1 / 4 and 10 / 40.
    EXPECT_TRUE(ratio_row("cpp", "100", f, {"go", figures(2, 8, 3, 8, 4, 40)})
                    .starts_with("| ratio go | cpp | 100 | 0.50 | 0.25 | 1.00 | = | 0.50 | 0.25 | "
                                 "0.25 |"));
    EXPECT_EQ(ratio_row("cpp", "100", f, {"node", failed}), "");
    // A ramp that never ended is written down as such, over the runs that gave up.
    Figures gave_up;
    // `ok` stays false, so the median has nothing measured and the limit is what selects the
    // message.
    gave_up.ramp_limit_s = 120;
    Figures still_connecting = median_of({gave_up});
    EXPECT_EQ(figures_row("tarny", "browser", "1000", still_connecting),
              "| tarny | browser | 1000 | still connecting after 120 s | | | | | | | | 0 of 1 |\n");
    StormFigures storm_gave_up;
    // Set on the storm that is passed first, as median_of takes the number of browsers from there;
    // the second one has 0. The limit is the longest of all, so it would be found in either place.
    storm_gave_up.clients = 1000;
    storm_gave_up.ramp_limit_s = 120;
    EXPECT_TRUE(storm_row("node", median_of({storm_gave_up, StormFigures{}}))
                    .starts_with("| node | 1000 | still connecting after 120 s |"));
    // Every row has as many cells as the head has columns.
    auto cells = [](const std::string& row) { return std::count(row.begin(), row.end(), '|'); };
    // The text holds the separator line too, so only the part before the first newline is counted.
    // A row of n cells has n + 1 bars; equal bar counts therefore mean equal cells, as long as no
    // cell contains a bar itself.
    std::string columns = table_columns();
    std::string header_line = columns.substr(0, columns.find('\n'));
    EXPECT_EQ(cells(figures_row("tarny", "cpp", "1", f)), cells(header_line));
    EXPECT_EQ(cells(figures_row("tarny", "cpp", "1", failed)), cells(header_line));
    // Both sides have to be ok here, since ratio_row returns an empty string otherwise and the
    // count would be 0.
    EXPECT_EQ(cells(ratio_row("cpp", "1", f, {"node", f})), cells(header_line));
    std::string storm_header = storm_columns().substr(0, storm_columns().find('\n'));
    StormFigures s = storm(100, 3, 20);
    EXPECT_EQ(cells(storm_row("tarny", s)), cells(storm_header));
    // A default record takes the failed branch of storm_row, whose blank cells are written out by
    // hand and so need their own check.
    EXPECT_EQ(cells(storm_row("tarny", StormFigures{})), cells(storm_header));
    EXPECT_EQ(cells(storm_ratio_row(s, {"go", s})), cells(storm_header));
}

}  // namespace
}  // namespace bench
