// Which engine carries what: the number of engines, the key libcurl pools a transfer by (one
// destination, one engine), and the choice of the least loaded engine.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testtool/outbound/engine/engine_choice.hpp"

namespace {

using testtool::engine_count;
using testtool::key_hash;
using testtool::least_loaded;
using testtool::OutboundRequest;
using testtool::owner_of;
using testtool::pool_key;
using testtool::Proxy;
using testtool::RoutePlan;

OutboundRequest to(std::string scheme, std::string host) {
    OutboundRequest r;
    r.scheme = std::move(scheme);
    r.host = std::move(host);
    return r;
}

RoutePlan through(std::string scheme, std::string host, unsigned port, bool tunnel, bool absolute) {
    Proxy p;
    p.scheme = std::move(scheme);
    p.host = std::move(host);
    p.port = port;
    return RoutePlan{p, tunnel, absolute};
}

TEST(EngineChoice, CountFollowsTheSettingElseTheCoresUpToTheBound) {
    struct Case {
        std::size_t setting;
        unsigned cores;
        std::size_t expected;
    };
    for (const Case c : {Case{0, 1, 1}, Case{0, 0, 1}, Case{0, 2, 2}, Case{0, 8, 8}, Case{0, 15, testtool::max_engines},
                         Case{3, 15, 3}, Case{1, 64, 1}, Case{12, 2, 12}}) {
        EXPECT_EQ(engine_count(c.setting, c.cores), c.expected) << c.setting << " " << c.cores;
    }
}

TEST(EngineChoice, OneDestinationOneKeyWhateverItsWrittenPortAndProxy) {
    const RoutePlan direct{};
    // The scheme's default port written or not: the same connections.
    EXPECT_EQ(pool_key(to("https", "test.example"), direct), pool_key(to("https", "test.example:443"), direct));
    EXPECT_EQ(pool_key(to("http", "test.example"), direct), pool_key(to("http", "test.example:80"), direct));
    EXPECT_EQ(pool_key(to("https", "[::1]"), direct), pool_key(to("https", "[::1]:443"), direct));
    // Other ports, schemes, hosts or proxies: other destinations.
    const std::set<std::string> keys = {
        pool_key(to("https", "test.example"), direct),
        pool_key(to("https", "test.example:8443"), direct),
        pool_key(to("http", "test.example:443"), direct),
        pool_key(to("https", "other.example"), direct),
        pool_key(to("https", "test.example"), through("http", "proxy", 3128, true, false)),
        pool_key(to("https", "test.example"), through("socks5", "proxy", 1080, false, false)),
        pool_key(to("https", "test.example"), through("http", "proxy2", 3128, true, false)),
    };
    EXPECT_EQ(keys.size(), 7u);
    // Sent to an http proxy in absolute form, every destination shares the proxy's connections.
    const RoutePlan absolute = through("http", "proxy", 3128, false, true);
    EXPECT_EQ(pool_key(to("http", "a.example"), absolute), pool_key(to("http", "b.example:8080"), absolute));
    EXPECT_NE(pool_key(to("http", "a.example"), absolute), pool_key(to("http", "a.example"), direct));
}

TEST(EngineChoice, OwnersAreStableAndSpreadOverTheEngines) {
    EXPECT_EQ(key_hash("https://test.example:443"), key_hash("https://test.example:443"));
    // FNV-1a of the empty text and of "a": the same value in every run and on every system.
    EXPECT_EQ(key_hash(""), 14695981039346656037ULL);
    EXPECT_EQ(key_hash("a"), 0xaf63dc4c8601ec8cULL);
    std::vector<int> per_engine(4, 0);
    for (int port = 8000; port < 8400; ++port) {
        const std::size_t owner = owner_of(key_hash(pool_key(to("https", "h:" + std::to_string(port)), RoutePlan{})), 4);
        ASSERT_LT(owner, 4u);
        ++per_engine[owner];
    }
    for (const int n : per_engine) EXPECT_GT(n, 50);
    EXPECT_EQ(owner_of(12345, 1), 0u);
    EXPECT_EQ(owner_of(12345, 0), 0u);
}

TEST(EngineChoice, LeastLoadedTakesTiesInTurn) {
    struct Case {
        std::vector<std::size_t> loads;
        std::size_t start;
        std::size_t expected;
    };
    for (const Case& c : {Case{{3, 1, 2}, 0, 1}, Case{{0, 0, 0}, 0, 0}, Case{{0, 0, 0}, 1, 1}, Case{{0, 0, 0}, 5, 2},
                          Case{{1, 0, 1, 0}, 2, 3}, Case{{1, 0, 1, 0}, 0, 1}, Case{{7}, 9, 0}, Case{{}, 3, 0}}) {
        EXPECT_EQ(least_loaded(c.loads, c.start), c.expected);
    }
}

}  // namespace
