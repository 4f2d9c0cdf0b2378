// The worst windows of a call quality run: loss in any 15 s or 200 ms, jitter in any 15 s.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "testtool/media/media_windows.hpp"

namespace {

using namespace testtool::media;

constexpr std::int64_t ms = 1000000;  // ns

std::vector<bool> flags(std::size_t n, std::vector<std::size_t> lost) {
    std::vector<bool> out(n, false);
    for (std::size_t i : lost) out[i] = true;
    return out;
}


TEST(MediaWindows, PacketsInAWindow) {
    EXPECT_EQ(packets_in(15000, 20), 750u);
    EXPECT_EQ(packets_in(200, 20), 10u);
    EXPECT_EQ(packets_in(200, 30), 6u);   // whole packets only
    EXPECT_EQ(packets_in(10, 20), 1u);    // a window shorter than a packet is one packet
    EXPECT_EQ(packets_in(200, 0), 1u);
}

TEST(MediaWindows, WorstLossFindsTheDensestStretch) {
    struct Case {
        const char* name;
        std::vector<bool> lost;
        std::size_t window;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"no packets", {}, 10, std::nullopt},
        {"none lost", flags(100, {}), 10, 0.0},
        // One loss in a 200-ms window of 10 packets is 10 %, just at the burst target.
        {"one loss", flags(100, {57}), 10, 10.0},
        {"a burst of 3 beats 3 spread", flags(100, {3, 30, 60, 80, 81, 82}), 10, 30.0},
        {"window at the very end", flags(30, {27, 28, 29}), 10, 30.0},
        {"window at the very start", flags(30, {0, 1}), 10, 20.0},
        // Spread losses: the first 750 packets hold 8 of the 1500's 14 (one per 100), no later window more.
        {"spread over 15 s", flags(1500, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300}), 750, 100.0 * 8 / 750},
        {"run shorter than the window", flags(5, {1}), 750, 20.0},
        {"all lost", flags(20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 10, 100.0},
    };
    for (const Case& c : cases) {
        const auto got = worst_window_loss_pct(c.lost, c.window);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
        }
    }
}

TEST(MediaWindows, WorstJitterIsTheWorstWindowsMeanDifference) {
    EXPECT_EQ(worst_window_jitter_ms(std::vector<std::int64_t>{}, 5), std::nullopt);
    EXPECT_EQ(worst_window_jitter_ms(std::vector<std::int64_t>{100 * ms}, 5), std::nullopt);
    // Steady transit on clocks far apart: no jitter, and no overflow near the int64 edge.
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 10 * ms;
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(std::vector<std::int64_t>{far, far, far}, 2), 0.0);
    EXPECT_NEAR(*worst_window_jitter_ms(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, 1),
                18446744073709.55, 1);
    // Transits 100, 105, 98, 103, 103, 103, 163, 103 ms: |D| = 5, 7, 5, 0, 0, 60, 60.
    const std::vector<std::int64_t> t = {100 * ms, 105 * ms, 98 * ms, 103 * ms, 103 * ms, 103 * ms, 163 * ms, 103 * ms};
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(t, 2), 60.0);             // the spike's two differences
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(t, 3), 40.0);             // 0, 60, 60
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(t, 7), 137.0 / 7);        // the whole run
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(t, 750), 137.0 / 7);      // a run shorter than the window
    // A quiet run's worst window is its mean.
    EXPECT_DOUBLE_EQ(*worst_window_jitter_ms(std::vector<std::int64_t>{0, 2 * ms, 0, 2 * ms, 0}, 2), 2.0);
}

}  // namespace
