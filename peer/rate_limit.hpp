#pragma once
// Per-source-address token buckets: a source may send a burst, then as many datagrams a
// second as the rate allows. Buckets that have filled up again are forgotten, so the table
// holds only sources seen lately and never more than its bound. Sources count by their
// source_key (an IPv6 /64 as one).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "peer/source_key.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

using Clock = std::chrono::steady_clock;

struct RateSettings {
    double per_second = 10;  // tokens added each second
    double burst = 100;      // bucket size; a new source starts full
    std::size_t max_sources = 100000;
};

class RateLimiter {
public:
    explicit RateLimiter(RateSettings settings) : settings_(settings) {}

    // Takes one token from the source's bucket; false when it is empty, or when the table is
    // full of sources that are all still active.
    bool allow(const platform::IpAddress& source, Clock::time_point now);

    // Forgets the sources whose bucket is full again by now.
    void prune(Clock::time_point now);

    std::size_t sources() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    double refilled(const Bucket& bucket, Clock::time_point now) const;

    RateSettings settings_;
    std::map<SourceKey, Bucket> buckets_;
};

}  // namespace testpeer
