#pragma once
// The media service's budgets for all sources together. Answers to sessions that hold a
// cookie have the packet cap (-mediaCap) to themselves; opens, which anyone can send from a
// forged address, draw on a smaller budget of their own (a tenth of the cap), so that a
// flood of them cannot starve the streams under way.
#include "peer/rate_limit.hpp"

namespace testpeer {

class MediaBudget {
public:
    // packets_total: a second, for answers to cookie holders.
    explicit MediaBudget(double packets_total);

    bool allow_answer(Clock::time_point now);
    bool allow_open(Clock::time_point now);
    void prune(Clock::time_point now);

    static double opens_per_second(double packets_total);

private:
    RateLimiter answers_;
    RateLimiter opens_;
};

}  // namespace testpeer
