// The DSCP verdict of one direction: the value most packets arrived with, and whether it is
// the one that was sent.
#include <gtest/gtest.h>

#include <vector>

#include "testtool/media/dscp_verdict.hpp"

namespace {

using testtool::media::dscp_verdict;
using testtool::media::DscpTally;

// Adds one packet at a time, as arrivals would be counted. An empty value stands for a packet
// whose DSCP could not be read.
DscpTally tally_of(const std::vector<std::pair<std::optional<int>, int>>& counts) {
    DscpTally t;
    for (const auto& [dscp, n] : counts) {
        for (int i = 0; i < n; ++i) t.add(dscp);
    }
    return t;
}

TEST(DscpVerdict, Cases) {
    const struct {
        const char* what;
        std::optional<int> sent;
        std::vector<std::pair<std::optional<int>, int>> arrived;
        std::optional<int> received;
        // Has three states: without a sent value or a readable arrival there is nothing to
        // compare, so it stays empty instead of claiming false.
        std::optional<bool> changed;
    } cases[] = {
        {"kept", 46, {{46, 500}}, 46, false},
        {"bleached", 46, {{0, 500}}, 0, true},
        {"re-marked to another class", 46, {{34, 500}}, 34, true},
        {"a few changed on the way: the most count", 46, {{46, 480}, {0, 20}}, 46, false},
        {"most changed", 46, {{46, 20}, {0, 480}}, 0, true},
        {"a tie goes to the lower value", 46, {{46, 10}, {0, 10}}, 0, true},
        {"not set by the system", std::nullopt, {{0, 500}}, 0, std::nullopt},
        {"nothing readable arrived", 46, {{std::nullopt, 500}}, std::nullopt, std::nullopt},
        {"nothing arrived", 46, {}, std::nullopt, std::nullopt},
        {"unreadable ones do not count", 46, {{std::nullopt, 400}, {46, 3}}, 46, false},
        {"out of range counts as unreadable", 0, {{64, 9}, {-1, 9}, {0, 1}}, 0, false},
    };
    // The last row has eighteen packets with values outside 0 to 63 and a single 0. The 0 still
    // wins, since the others are left out of the vote. Its sent value of 0 also shows that zero is
    // a real marking, not a missing one.
    for (const auto& c : cases) {
        const auto v = dscp_verdict(c.sent, tally_of(c.arrived));
        EXPECT_EQ(v.sent, c.sent) << c.what;
        EXPECT_EQ(v.received, c.received) << c.what;
        EXPECT_EQ(v.changed, c.changed) << c.what;
    }
}

}  // namespace
