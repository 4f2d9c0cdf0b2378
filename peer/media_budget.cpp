/*
 * Keeps two token buckets, one for answers and one for opens, each shared by all sources because
 * its limiter is asked with the same empty address each time.
 */
#include "peer/media_budget.hpp"

#include <algorithm>

namespace testpeer {
namespace {

// A quarter second's worth may come at once: 20000 a second allows a burst of 5000.
RateSettings bucket(double per_second) {
    return {.per_second = per_second, .burst = std::max(1.0, per_second / 4), .max_sources = 1};
}

}  // namespace

double MediaBudget::opens_per_second(double packets_total) { return std::max(1.0, packets_total / 10); }

MediaBudget::MediaBudget(double packets_total)
    : answers_(bucket(packets_total)), opens_(bucket(opens_per_second(packets_total))) {}

bool MediaBudget::allow_answer(Clock::time_point now) { return answers_.allow(platform::IpAddress{}, now); }

bool MediaBudget::allow_open(Clock::time_point now) { return opens_.allow(platform::IpAddress{}, now); }

void MediaBudget::prune(Clock::time_point now) {
    answers_.prune(now);
    opens_.prune(now);
}

}  // namespace testpeer
