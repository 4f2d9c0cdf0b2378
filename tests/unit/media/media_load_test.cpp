// The load generator's pure rules: how streams split between the directions, the figures'
// Mbit/s, the direction words; and a load that cannot be made.
#include <gtest/gtest.h>

#include "testtool/media/media_load.hpp"

namespace {

using namespace testtool::media;

// With both directions an odd stream goes to the upload: 5 streams make 3 up and 2 down. Without a
// direction the count is ignored and both sides get 0.
TEST(MediaLoad, StreamsSplit) {
    const struct {
        LoadDirection direction;
        int streams, up, down;
    } cases[] = {
        {LoadDirection::up, 4, 4, 0},   {LoadDirection::down, 4, 0, 4}, {LoadDirection::both, 4, 2, 2},
        {LoadDirection::both, 5, 3, 2}, {LoadDirection::both, 8, 4, 4}, {LoadDirection::both, 2, 1, 1},
        {LoadDirection::up, 1, 1, 0},   {LoadDirection::none, 4, 0, 0},
    };
    for (const auto& c : cases) {
        const StreamSplit s = split_streams(c.direction, c.streams);
        EXPECT_EQ(s.up, c.up) << load_direction_text(c.direction) << " " << c.streams;
        EXPECT_EQ(s.down, c.down) << load_direction_text(c.direction) << " " << c.streams;
    }
}

TEST(MediaLoad, DirectionWordsAndMbps) {
    for (LoadDirection d : {LoadDirection::none, LoadDirection::up, LoadDirection::down, LoadDirection::both}) {
        EXPECT_EQ(parse_load_direction(load_direction_text(d)), d);
    }
    // Words are matched exactly, case included, and an empty word is refused instead of read as
    // none.
    EXPECT_FALSE(parse_load_direction("Up"));
    EXPECT_FALSE(parse_load_direction(""));
    // 12,500,000 bytes are 100 million bits, over 2 s 50 Mbit/s. A duration of zero gives 0, not a
    // division by zero.
    EXPECT_DOUBLE_EQ(mbps(12'500'000, 2), 50);
    EXPECT_DOUBLE_EQ(mbps(1000, 0), 0);
}

// Each plan breaks a different rule: both directions need at least two streams, zero is too few,
// nine is over the limit of eight, and no direction leaves nothing to run.
TEST(MediaLoad, PlansThatCannotBeMadeSayWhy) {
    for (const auto& [direction, streams] : {std::pair{LoadDirection::both, 1}, std::pair{LoadDirection::up, 0},
                                             std::pair{LoadDirection::down, 9}, std::pair{LoadDirection::none, 4}}) {
        LoadPlan plan;
        plan.direction = direction;
        plan.streams = streams;
        MediaLoad load;
        EXPECT_FALSE(load.start(plan));
        ASSERT_TRUE(load.figures().error);
        EXPECT_NE(load.figures().error->find("cannot be made"), std::string::npos);
        // stop() must be callable after a refused start, and it must not turn the missing rates
        // into zeros.
        load.stop();
        EXPECT_FALSE(load.figures().up_mbps);
        EXPECT_FALSE(load.figures().down_mbps);
    }
}

}  // namespace
