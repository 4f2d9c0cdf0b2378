// The load service's bookkeeping: connections per source (an IPv6 /64 is one) and in all,
// the open rate, what a session may start and for how long, and the byte budgets.
#include <gtest/gtest.h>

#include "peer/load_limits.hpp"

namespace {

using namespace std::chrono_literals;
using testpeer::Clock;
using testpeer::LoadBook;
using testpeer::LoadLimits;
using testtool::load::Status;

platform::IpAddress ip(const char* text) { return *platform::parse_ip(text); }

TEST(LoadLimits, ConnectionsPerSourceAndInAll) {
    LoadBook book({.connections_per_source = 2, .connections_total = 3});
    const Clock::time_point now = Clock::now();
    EXPECT_TRUE(book.open_connection(ip("192.0.2.1"), now));
    EXPECT_TRUE(book.open_connection(ip("192.0.2.1"), now));
    EXPECT_FALSE(book.open_connection(ip("192.0.2.1"), now));  // its two are open
    EXPECT_TRUE(book.open_connection(ip("192.0.2.2"), now));
    EXPECT_FALSE(book.open_connection(ip("192.0.2.3"), now));  // three in all
    book.close_connection(ip("192.0.2.1"));
    EXPECT_EQ(book.open_total(), 2u);
    EXPECT_TRUE(book.open_connection(ip("192.0.2.1"), now));
}

TEST(LoadLimits, AnIpv6Slash64IsOneSource) {
    LoadBook book({.connections_per_source = 2});
    const Clock::time_point now = Clock::now();
    EXPECT_TRUE(book.open_connection(ip("2001:db8:1:2::1"), now));
    EXPECT_TRUE(book.open_connection(ip("2001:db8:1:2:ffff::9"), now));
    EXPECT_FALSE(book.open_connection(ip("2001:db8:1:2::77"), now));
    EXPECT_TRUE(book.open_connection(ip("2001:db8:1:3::1"), now));  // another /64
    EXPECT_EQ(testpeer::load_source_key(ip("::ffff:192.0.2.1")), testpeer::load_source_key(ip("::ffff:192.0.2.1")));
    EXPECT_NE(testpeer::load_source_key(ip("::ffff:192.0.2.1")), testpeer::load_source_key(ip("::ffff:192.0.2.2")));
}

TEST(LoadLimits, OpensAreRateLimitedPerSource) {
    LoadBook book({.opens = {.per_second = 1, .burst = 3}});
    Clock::time_point now = Clock::now();
    int opened = 0;
    for (int i = 0; i < 10; ++i) {
        if (book.open_connection(ip("192.0.2.1"), now)) {
            ++opened;
            book.close_connection(ip("192.0.2.1"));
        }
    }
    EXPECT_EQ(opened, 3);
    EXPECT_TRUE(book.open_connection(ip("192.0.2.9"), now));  // another source has its own
    now += 1s;
    EXPECT_TRUE(book.open_connection(ip("192.0.2.1"), now));
}

TEST(LoadLimits, SessionsConnectionsAndTime) {
    LoadBook book({.connections_per_session = 2, .session_time = 60s});
    testtool::rtp::Cookie a{};
    a.fill(1);
    testtool::rtp::Cookie b{};
    b.fill(2);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point ends{};
    EXPECT_EQ(book.start_load(a, ip("192.0.2.1"), t0, ends), Status::accepted);
    EXPECT_EQ(ends, t0 + 60s);
    EXPECT_EQ(book.start_load(a, ip("192.0.2.1"), t0 + 1s, ends), Status::accepted);
    EXPECT_EQ(ends, t0 + 60s);  // from the first connection
    EXPECT_EQ(book.start_load(a, ip("192.0.2.1"), t0 + 2s, ends), Status::session_full);
    EXPECT_EQ(book.start_load(b, ip("192.0.2.1"), t0 + 2s, ends), Status::accepted);
    EXPECT_EQ(book.start_load(b, ip("192.0.2.1"), t0 + 60s + 2s, ends), Status::time_over);
    // Pruned only long after its time, so that the cookie cannot start again.
    book.prune(t0 + 100s);
    EXPECT_EQ(book.start_load(a, ip("192.0.2.1"), t0 + 100s, ends), Status::time_over);
    book.prune(t0 + 200s);
    EXPECT_EQ(book.sessions(), 0u);
}

TEST(LoadLimits, ByteBudgetsKeepTheRate) {
    // 8 Mbit/s: 1 MB a second; the debt says how long to wait.
    testpeer::ByteBudget budget(1e6, 100000);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(budget.take(100000, t0), Clock::duration::zero());
    EXPECT_NEAR(std::chrono::duration<double>(budget.take(500000, t0)).count(), 0.5, 1e-6);
    EXPECT_NEAR(std::chrono::duration<double>(budget.take(0, t0 + 250ms)).count(), 0.25, 1e-6);
    EXPECT_FALSE(budget.rested(t0 + 500ms));
    EXPECT_TRUE(budget.rested(t0 + 600ms));

    // The stricter of the source's budget and the whole peer's applies.
    LoadBook book({.source_mbps = 8, .total_mbps = 16});
    const Clock::time_point t1 = Clock::now();
    const auto wait = book.take_bytes(ip("192.0.2.1"), 2e6, t1);
    EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 2.0 - 0.262144, 0.01);
    const auto other = book.take_bytes(ip("192.0.2.2"), 2e6, t1);  // the total is in debt now
    EXPECT_GT(std::chrono::duration<double>(other).count(), 1.5);
}

}  // namespace
