/*
 * Once per window, step picks the number of loops: a busy window adds one, the next only lets
 * connections move to it, and the one after compares rates.
 */
#include "platform/loop_sizer.hpp"

#include <algorithm>

namespace platform::http {

LoopSizer::LoopSizer(unsigned least, unsigned most)
    : least_(std::max(least, 1u)), most_(std::max(most, std::max(least, 1u))), active_(least_) {}

unsigned LoopSizer::step(const LoopSample& s) {
    const double rate = s.seconds > 0 ? static_cast<double>(s.served) / s.seconds : 0;
    switch (phase_) {
        case Phase::settling:  // connections move to the new loop in this window
            phase_ = Phase::judging;
            return active_;
        case Phase::judging:
            phase_ = Phase::steady;
            // From 1000 events a second before, 1040 drops the new loop, as over 1050 is needed,
            // and hold_ then delays another try.
            if (rate <= before_ * gain_to_keep) {
                --active_;
                hold_ = hold_windows;
            }
            return active_;
        case Phase::steady:
            break;
    }
    if (hold_ > 0) --hold_;
    if (s.busy >= busy_to_grow && active_ < most_ && hold_ == 0) {
        before_ = rate;
        ++active_;
        phase_ = Phase::settling;
    } else if (s.busy < busy_to_shrink && active_ > least_) {
        --active_;
    }
    return active_;
}

}  // namespace platform::http
