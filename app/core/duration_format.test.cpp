/*
 * Checks format_duration against a table of counts and texts, from zero to both ends of the 64-bit
 * range.
 */
#include "core/duration_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarny {
namespace {

TEST(DurationFormat, CompactTextOfEachRange) {
    // Many rows sit on both sides of a unit change, such as 999'999 and 1'000'000. The last two
    // differ in their final digit because the magnitude of the minimum is one more than the
    // maximum.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'000, "1µs"},
        {1'100, "1.1µs"},
        {15'258, "15.258µs"},
        {30'517, "30.517µs"},
        {999'999, "999.999µs"},
        {1'000'000, "1ms"},
        {1'500'000, "1.5ms"},
        {1'000'001, "1.000001ms"},
        {3'204'345, "3.204345ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'000'000'001, "1.000000001s"},
        {2'500'000'000, "2.5s"},
        {15'000'015'258, "15.000015258s"},
        {59'999'999'999, "59.999999999s"},
        {60'000'000'000, "1m0s"},
        {90'000'000'000, "1m30s"},
        {3'599'000'000'000, "59m59s"},
        {3'600'000'000'000, "1h0m0s"},
        {3'605'250'000'000, "1h0m5.25s"},
        {65'535'999'984'741, "18h12m15.999984741s"},
        {360'000'000'000'000, "100h0m0s"},
        {-1'500'000, "-1.5ms"},
        {-90'000'000'000, "-1m30s"},
        {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (auto [ns, text] : cases) {
        // Compares contents, not pointers, since the left side is a std::string. The count is
        // printed on a mismatch.
        EXPECT_EQ(format_duration(std::chrono::nanoseconds(ns)), text) << ns;
    }
}

}  // namespace
}  // namespace tarny
