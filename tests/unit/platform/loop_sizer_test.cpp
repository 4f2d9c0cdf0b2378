// How many event loops serve: grown one at a time while they stay busy and the added one
// pays, taken back when it does not (and none tried for a while), shrunk when they sleep.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/loop_sizer.hpp"

namespace {

using platform::http::LoopSample;
using platform::http::LoopSizer;

// The first field is the same for each sample, so windows differ only in what they served and how
// busy they were.
LoopSample window(std::uint64_t served, double busy) { return LoopSample{0.2, served, busy}; }

// The window right after a loop is added is not judged; the one after that is compared with the
// window that led to the growth. In the second case 1000 served brings 3 loops, the 500 is passed
// over, and 1040 is a gain of only 4%, so the count returns to 2. In the first case 1200 against
// 1000 is enough to keep the third loop.
TEST(LoopSizer, SequencesOfWindows) {
    struct Case {
        const char* name;
        unsigned least, most;
        std::vector<LoopSample> windows;
        std::vector<unsigned> loops;  // after each window
    };
    const Case cases[] = {
        {"busy and paying: one more each time up to the most", 2, 4,
         {window(1000, 0.9), window(900, 0.9), window(1200, 0.9), window(1200, 0.95),
          window(1000, 0.9), window(1500, 0.9), window(1500, 0.99)},
         {3, 3, 3, 4, 4, 4, 4}},
        {"an added loop that does not pay goes again", 2, 8,
         {window(1000, 0.9), window(500, 0.9), window(1040, 0.9), window(1000, 0.9)},
         {3, 3, 2, 2}},
        {"busy but not enough to grow", 2, 8, {window(1000, 0.84), window(1000, 0.5)}, {2, 2}},
        {"sleeping loops go one a window down to the least", 2, 5,
         {window(1000, 0.9), window(1000, 0.9), window(2000, 0.9), window(2000, 0.9),
          window(3000, 0.9), window(3000, 0.9), window(10, 0.1), window(10, 0.1), window(10, 0.1),
          window(10, 0.1)},
         {3, 3, 3, 4, 4, 4, 3, 2, 2, 2}},
        {"no room to grow", 3, 3, {window(1000, 1.0), window(1000, 0.0)}, {3, 3}},
        {"at least one loop, most below least", 0, 0, {window(1000, 1.0), window(0, 0.0)}, {1, 1}},
        {"an empty window is no gain", 1, 2, {window(0, 0.9), window(0, 0.9), window(0, 0.9)}, {2, 2, 1}},
    };
    for (const Case& c : cases) {
        LoopSizer sizer(c.least, c.most);
        ASSERT_EQ(c.windows.size(), c.loops.size()) << c.name;
        std::vector<unsigned> got;
        for (const LoopSample& w : c.windows) got.push_back(sizer.step(w));
        EXPECT_EQ(got, c.loops) << c.name;
        EXPECT_EQ(sizer.active(), got.back()) << c.name;
    }
}

TEST(LoopSizer, NoLoopIsTriedForAWhileAfterOneThatDidNotPay) {
    LoopSizer sizer(2, 8);
    EXPECT_EQ(sizer.step(window(1000, 0.9)), 3u);
    EXPECT_EQ(sizer.step(window(1000, 0.9)), 3u);
    EXPECT_EQ(sizer.step(window(1000, 0.9)), 2u);
    // After the step back, hold_windows - 1 fully busy windows must leave the count at 2; the next
    // one may grow it again. The loop starts at 1 for that reason.
    for (unsigned i = 1; i < LoopSizer::hold_windows; ++i) ASSERT_EQ(sizer.step(window(1000, 1.0)), 2u) << i;
    EXPECT_EQ(sizer.step(window(1000, 1.0)), 3u);
}

}  // namespace
