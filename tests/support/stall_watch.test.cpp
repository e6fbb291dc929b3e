// A missed second is laid to a stall of the machine only when the stall covers it.
#include "support/stall_watch.h"

#include <gtest/gtest.h>

namespace tarny::test {
namespace {

TEST(StallWatch, AStallExplainsOnlyTheSecondsThatFellDueWhileItLasted) {
    struct Case {
        const char* name;
        StallWatch::Stall stall;
        long long before, after;
        bool explained;
    };
    const Case cases[] = {
        {"nine seconds still: 28 to 36 missed", {27.40, 36.90}, 27, 37, true},
        {"and the second after it skipped on waking", {27.40, 37.20}, 27, 38, true},
        {"a stall of a second and a half, a gap of nine", {30.20, 31.70}, 27, 37, false},
        {"a stall that ended before the gap", {10.00, 20.00}, 27, 37, false},
        {"a stall that began after the first missed second", {33.00, 40.00}, 27, 37, false},
        {"no gap at all", {27.40, 36.90}, 27, 28, false},
        {"a second repeated", {27.40, 36.90}, 27, 27, false},
        {"a second going back", {27.40, 36.90}, 37, 27, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stall_explains(c.stall, c.before, c.after), c.explained);
    }
}

TEST(StallWatch, GapsNoStallExplainsAreListed) {
    StallWatch watch;  // a test this short sees no stall of a second
    EXPECT_EQ(watch.unexplained_gaps({1, 2, 3}), "");
    EXPECT_EQ(watch.unexplained_gaps({1, 2, 4, 4, 3}), " 2->4 4->4 4->3");
    EXPECT_EQ(watch.described(), " none");
}

}  // namespace
}  // namespace tarny::test
