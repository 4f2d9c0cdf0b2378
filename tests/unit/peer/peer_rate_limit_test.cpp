// The peer's per-source token buckets, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>

#include "peer/rate_limit.hpp"

namespace {

using namespace std::chrono_literals;
using testpeer::Clock;
using testpeer::RateLimiter;

const platform::IpAddress a = platform::IpAddress::v4_of(192, 0, 2, 1);
const platform::IpAddress b = platform::IpAddress::v4_of(192, 0, 2, 2);

int allowed_in_a_row(RateLimiter& limiter, const platform::IpAddress& ip, Clock::time_point now) {
    int n = 0;
    while (n < 1000 && limiter.allow(ip, now)) ++n;
    return n;
}

TEST(PeerRateLimit, BurstThenOneTokenPerIntervalAndNeverMoreThanTheBurst) {
    RateLimiter limiter({.per_second = 10, .burst = 5, .max_sources = 100});
    const Clock::time_point t0{};
    EXPECT_EQ(allowed_in_a_row(limiter, a, t0), 5);
    EXPECT_FALSE(limiter.allow(a, t0 + 99ms));
    EXPECT_TRUE(limiter.allow(a, t0 + 100ms));
    EXPECT_FALSE(limiter.allow(a, t0 + 100ms));
    EXPECT_EQ(allowed_in_a_row(limiter, a, t0 + 350ms), 2);  // 250 ms: two and a half tokens
    // A long pause refills the bucket only up to its size.
    EXPECT_EQ(allowed_in_a_row(limiter, a, t0 + 1h), 5);
}

TEST(PeerRateLimit, SourcesHaveBucketsOfTheirOwn) {
    RateLimiter limiter({.per_second = 1, .burst = 3, .max_sources = 100});
    const Clock::time_point t0{};
    EXPECT_EQ(allowed_in_a_row(limiter, a, t0), 3);
    EXPECT_EQ(allowed_in_a_row(limiter, b, t0), 3);
    // The same bytes as an IPv6 address are another source.
    platform::IpAddress a6 = a;
    a6.v6 = true;
    EXPECT_EQ(allowed_in_a_row(limiter, a6, t0), 3);
    EXPECT_EQ(limiter.sources(), 3u);
}

TEST(PeerRateLimit, FullTableRefusesNewSourcesUntilOldOnesHaveRefilled) {
    RateLimiter limiter({.per_second = 1, .burst = 2, .max_sources = 1});
    const Clock::time_point t0{};
    EXPECT_TRUE(limiter.allow(a, t0));
    EXPECT_FALSE(limiter.allow(b, t0 + 500ms));  // a is still refilling
    EXPECT_EQ(limiter.sources(), 1u);
    EXPECT_TRUE(limiter.allow(b, t0 + 1s));       // a is full again and forgotten
    EXPECT_EQ(limiter.sources(), 1u);
    limiter.prune(t0 + 10s);
    EXPECT_EQ(limiter.sources(), 0u);
}

}  // namespace
