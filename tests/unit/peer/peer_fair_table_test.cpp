// The fair table's shares and evictions, and the source key that its users count by.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "peer/fair_table.hpp"
#include "peer/source_key.hpp"

namespace {

using testpeer::FairTable;
using testpeer::SourceKey;

SourceKey v4(std::uint8_t a, std::uint8_t b) {
    return testpeer::source_key(platform::IpAddress::v4_of(10, 0, a, b));
}

platform::IpAddress v6(const char* text) { return *platform::parse_ip(text); }

TEST(PeerSourceKey, AnIpv6Slash64IsOneSourceAndMappedIpv4IsTheIpv4Address) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not one /64 for all of IPv4
        {"192.0.2.1", "192.0.2.2", false},
        {"::1", "::2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(testpeer::source_key(v6(c.a)) == testpeer::source_key(v6(c.b)), c.same);
    }
}

TEST(PeerFairTable, SharesShrinkAsTheTableFills) {
    FairTable table({.capacity = 100, .per_source = 8, .min_share = 1});
    EXPECT_EQ(table.share(), 8u);
    // One source alone takes its whole share, not more.
    int first = 0;
    while (table.admit(v4(0, 1))) ++first;
    EXPECT_EQ(first, 8);
    // A crowd of sources: each gets less as room runs out, and the table never fills.
    for (std::uint8_t s = 2; s < 21; ++s) {
        while (table.admit(v4(0, s))) {
        }
    }
    EXPECT_LT(table.size(), 100u);
    EXPECT_EQ(table.held(v4(0, 20)), table.share());
    EXPECT_LT(table.share(), 8u);
    EXPECT_GE(table.held(v4(0, 2)), table.held(v4(0, 20)));
}

TEST(PeerFairTable, WhenFullANewcomerEvictsTheOldestEntryOfTheHeaviestSource) {
    FairTable table({.capacity = 6, .per_source = 6, .min_share = 6});
    std::vector<FairTable::Id> heavy;
    for (int i = 0; i < 4; ++i) heavy.push_back(table.admit(v4(0, 1))->id);
    const FairTable::Id light_first = table.admit(v4(0, 2))->id;
    table.admit(v4(0, 2));
    ASSERT_EQ(table.size(), 6u);

    const auto newcomer = table.admit(v4(0, 3));
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->evicted, heavy[0]);
    EXPECT_EQ(table.held(v4(0, 1)), 3u);
    EXPECT_EQ(table.size(), 6u);
    // (3, 2, 1): the newcomer's second evicts from the heaviest again, then no swap evens
    // anything and it is refused; the heavy source cannot win its place back.
    EXPECT_EQ(table.admit(v4(0, 3))->evicted, heavy[1]);
    EXPECT_FALSE(table.admit(v4(0, 3)));
    EXPECT_FALSE(table.admit(v4(0, 1)));
    // (2, 2, 2): among sources holding as many, the one with the oldest entry gives way.
    EXPECT_EQ(table.admit(v4(0, 4))->evicted, heavy[2]);
    EXPECT_EQ(table.admit(v4(0, 5))->evicted, light_first);
    EXPECT_EQ(table.size(), 6u);
}

TEST(PeerFairTable, ACrowdOfSingleEntriesStillLetsNewcomersInOldestFirst) {
    FairTable table({.capacity = 3, .per_source = 4, .min_share = 1});
    const auto a = table.admit(v4(1, 1));
    const auto b = table.admit(v4(1, 2));
    table.admit(v4(1, 3));
    EXPECT_EQ(table.admit(v4(1, 4))->evicted, a->id);
    EXPECT_EQ(table.admit(v4(1, 5))->evicted, b->id);
    EXPECT_FALSE(table.admit(v4(1, 5)));  // at its share
}

TEST(PeerFairTable, RemovalKeepsTheCountsAndTheOldestInStep) {
    FairTable table({.capacity = 4, .per_source = 4, .min_share = 4});
    const auto a = table.admit(v4(2, 1));
    const auto b = table.admit(v4(2, 1));
    const auto c = table.admit(v4(2, 2));
    EXPECT_EQ(table.oldest(), a->id);
    table.remove(a->id);
    table.remove(a->id);  // twice: passed over
    table.remove(12345);
    EXPECT_EQ(table.oldest(), b->id);
    EXPECT_EQ(table.held(v4(2, 1)), 1u);
    table.remove(b->id);
    table.remove(c->id);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.sources(), 0u);
    EXPECT_FALSE(table.oldest());
}

TEST(PeerFairTable, AFewSourcesNeverHoldTheWholeTableAgainstNewcomers) {
    // Many rounds of a random mix: whoever arrives new always gets in, and the heaviest source
    // never holds more than its share.
    FairTable table({.capacity = 50, .per_source = 16, .min_share = 2});
    std::map<FairTable::Id, SourceKey> live;
    std::uint32_t seed = 7;
    for (int round = 0; round < 5000; ++round) {
        seed = seed * 1103515245 + 12345;
        const std::uint8_t s = static_cast<std::uint8_t>(seed >> 24) % 8;  // eight attackers
        if (auto got = table.admit(v4(3, s))) {
            if (got->evicted) live.erase(*got->evicted);
            live[got->id] = v4(3, s);
        }
        if (round % 100 == 99) {
            const SourceKey newcomer = v4(4, static_cast<std::uint8_t>(round / 100));
            const auto got = table.admit(newcomer);
            ASSERT_TRUE(got) << round;
            if (got->evicted) live.erase(*got->evicted);
            live[got->id] = newcomer;
        }
        ASSERT_EQ(live.size(), table.size());
    }
    for (std::uint8_t s = 0; s < 8; ++s) EXPECT_LE(table.held(v4(3, s)), 16u);
}

}  // namespace
