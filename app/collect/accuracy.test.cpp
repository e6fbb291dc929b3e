#include "collect/accuracy.h"

#include <gtest/gtest.h>

namespace tarny {
namespace {

TEST(AccuracyMargin, HalfTheDelayPlusTheDispersionTruncatedToMilliseconds) {
    struct Case {
        std::int64_t delay_ns;
        std::int64_t dispersion_ns;
        std::int64_t margin_ms;
    };
    const Case cases[] = {
        {0, 0, 0},
        {3'200'000, 12'500'000, 14},  // 1.6 ms + 12.5 ms
        {0, 999'999, 0},
        {0, 1'000'000, 1},
        {0, 1'999'999, 1},
        {0, 2'000'000, 2},
        {1, 999'999, 0},  // half of 1 ns is 0, not a rounded 1
        {2, 999'999, 1},
        {3, 999'998, 0},  // 1 + 999998
        {1'999'999, 0, 0},
        {2'000'000, 0, 1},
        {2'000'000'000, 15'000'000'000, 16000},
        {0, 9'901'999'999, 9901},
        {65'535'999'984'741, 65'535'999'984'741, 98'303'999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(margin_milliseconds(std::chrono::nanoseconds(c.delay_ns),
                                      std::chrono::nanoseconds(c.dispersion_ns)),
                  c.margin_ms)
            << c.delay_ns << " " << c.dispersion_ns;
    }
}

}  // namespace
}  // namespace tarny
