/*
 * Fills token buckets without a timer: the tokens are worked out from the time passed whenever a
 * bucket is looked at. The allow path stores that figure before taking a token. The prune path
 * only compares it, since a full bucket is no different from a new source's and can be dropped.
 */
#include "peer/rate_limit.hpp"

#include <algorithm>

namespace testpeer {

double RateLimiter::refilled(const Bucket& bucket, Clock::time_point now) const {
    const double elapsed =
        std::chrono::duration<double>(std::max(now - bucket.updated, Clock::duration::zero()))
            .count();
    // At 10 a second and burst 100, 40 tokens become 70 after 3 s and stop at 100 from 6 s on.
    return std::min(settings_.burst, bucket.tokens + elapsed * settings_.per_second);
}

bool RateLimiter::allow(const platform::IpAddress& source, Clock::time_point now) {
    const SourceKey key = source_key(source);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= settings_.max_sources) prune(now);
        if (buckets_.size() >= settings_.max_sources) return false;
        found = buckets_.emplace(key, Bucket{settings_.burst, now}).first;
    }
    Bucket& bucket = found->second;
    bucket.tokens = refilled(bucket, now);
    // Set on a refusal too: the gained fraction is already in tokens and would be added twice.
    bucket.updated = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

void RateLimiter::prune(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        return refilled(entry.second, now) >= settings_.burst;
    });
}

}  // namespace testpeer
