// The stream formulas of the call quality test: RFC 3550 interarrival jitter, RFC 4737
// reordering, the loss pattern (longest burst, burst ratio) and percentiles.
#include <gtest/gtest.h>

#include <vector>

#include "testtool/media/media_stream.hpp"

namespace {

using namespace testtool::media;

constexpr std::int64_t ms = 1000000;  // ns

TEST(MediaJitter, RunningEstimateOfRfc3550) {
    // Transits 100, 105, 98, 103 ms: |D| = 5, 7, 5.
    // J = 5/16 = 0.3125; + (7 - 0.3125)/16 = 0.73046875; + (5 - 0.73046875)/16 = 0.997314453125.
    InterarrivalJitter j;
    EXPECT_EQ(j.ms(), std::nullopt);
    j.add(0, 100 * ms);
    EXPECT_EQ(j.ms(), std::nullopt);  // one packet: no difference yet
    j.add(20 * ms, 125 * ms);
    EXPECT_DOUBLE_EQ(*j.ms(), 0.3125);
    j.add(40 * ms, 138 * ms);
    EXPECT_DOUBLE_EQ(*j.ms(), 0.73046875);
    j.add(60 * ms, 163 * ms);
    EXPECT_DOUBLE_EQ(*j.ms(), 0.997314453125);
}

TEST(MediaJitter, OffsetBetweenTheClocksDoesNotCountAndOrderOfArrivalDoes) {
    // The receiver's clock runs 5 s ahead; a steady path gives no jitter.
    InterarrivalJitter steady;
    for (int i = 0; i < 50; ++i) steady.add(i * 20 * ms, 5000 * ms + i * 20 * ms + 30 * ms);
    EXPECT_DOUBLE_EQ(*steady.ms(), 0);
    // A packet that arrives before the one sent ahead of it: D is taken against the previous
    // arrival, whichever was sent first. Transits 30 then 10 (sent 20 ms later, arrived 0 ms
    // later... arrival order is the order of add()).
    InterarrivalJitter swapped;
    swapped.add(20 * ms, 30 * ms);  // sent second, arrived first: transit 10
    swapped.add(0, 35 * ms);        // sent first, arrived second: transit 35
    EXPECT_DOUBLE_EQ(*swapped.ms(), 25.0 / 16);
}

TEST(MediaReordering, Rfc4737Examples) {
    struct Case {
        std::vector<std::uint32_t> arrivals;
        std::size_t reordered;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 0},
        {{1, 2, 4, 3, 5}, 1},              // 3 arrives after 4
        {{1, 2, 3, 5, 6, 7, 8, 4}, 1},     // one late packet, not four early ones
        {{1, 2, 3, 7, 4, 5, 6, 8}, 3},     // 7 early: 4, 5 and 6 are below the next expected 8
        {{5, 1, 2, 3, 4}, 4},
        {{1, 2, 2, 3, 3, 4}, 0},           // duplicates are passed over
        {{1, 3, 3, 2, 2}, 1},
        {{}, 0},
        {{0, 4294967295u, 1}, 1},          // the whole 32-bit range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arrivals));
        EXPECT_EQ(reordered(c.arrivals), c.reordered);
    }
}

TEST(MediaLossPattern, LongestBurstAndBurstRatio) {
    constexpr bool R = false, L = true;
    struct Case {
        const char* name;
        std::vector<bool> lost;
        std::size_t lost_count;
        std::size_t max_burst;
        std::optional<double> burst_ratio;
    };
    const Case cases[] = {
        {"no loss", {R, R, R, R}, 0, 0, 1.0},
        // p = 2/5 (two of five packets after a received one lost), q = 2/2: 1/1.4.
        {"two single losses", {R, L, R, R, L, R, R, R}, 2, 1, 1 / 1.4},
        // p = 1/4, q = 1/3: 1/(7/12) = 12/7.
        {"one burst of three", {R, R, L, L, L, R, R, R}, 3, 3, 12.0 / 7},
        // Losses every other packet: p = 1, q = 1, BurstR 0.5 (less bursty than random).
        {"alternating", {R, L, R, L, R, L}, 3, 1, 0.5},
        // Losses at the start only: p = 0 (no loss follows a received packet), q = 1/3.
        {"lost at the start", {L, L, L, R, R}, 3, 3, 3.0},
        {"all lost", {L, L, L}, 3, 3, std::nullopt},
        {"empty", {}, 0, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LossPattern p = loss_pattern(c.lost);
        EXPECT_EQ(p.lost, c.lost_count);
        EXPECT_EQ(p.received, c.lost.size() - c.lost_count);
        EXPECT_EQ(p.max_burst, c.max_burst);
        ASSERT_EQ(p.burst_ratio.has_value(), c.burst_ratio.has_value());
        if (c.burst_ratio) {
            EXPECT_NEAR(*p.burst_ratio, *c.burst_ratio, 1e-12);
        }
    }
}

TEST(MediaPercentile, NearestRank) {
    const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
    EXPECT_EQ(percentile(ten, 50), 5);   // rank 5
    EXPECT_EQ(percentile(ten, 95), 10);  // rank ceil(9.5) = 10
    EXPECT_EQ(percentile(ten, 90), 9);
    EXPECT_EQ(percentile(ten, 100), 10);
    EXPECT_EQ(percentile(ten, 0.1), 1);
    EXPECT_EQ(percentile({42}, 99), 42);
    EXPECT_EQ(percentile({}, 50), std::nullopt);
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(percentile(hundred, 99), 99);
}

}  // namespace
