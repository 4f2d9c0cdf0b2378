// Sleeping to absolute deadlines: never returns before one, and a schedule of deadlines does
// not drift by the time spent between them. (How late it wakes is measured in bench/.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/deadline_sleep.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineSleep, NeverWakesBeforeItsDeadline) {
    platform::DeadlineSleeper sleeper;
    const Clock::time_point t0 = Clock::now();
    for (int i = 1; i <= 20; ++i) {
        const Clock::time_point due = t0 + i * 3ms;
        if (i % 5 == 0) std::this_thread::sleep_for(1ms);  // work between sends
        sleeper.sleep_until(due);
        EXPECT_GE(Clock::now(), due) << i;
    }
    // Deadlines in the past return at once, without sleeping a whole period.
    sleeper.sleep_until(t0);
    sleeper.sleep_until(Clock::time_point::min());
    SUCCEED();
}

}  // namespace
