#pragma once
// Sleeping until an absolute point on the steady clock, as precisely as the system allows:
// clock_nanosleep on CLOCK_MONOTONIC with TIMER_ABSTIME on POSIX systems, a high-resolution
// waitable timer on Windows (a plain waitable timer where the system has none). A sender
// that keeps a schedule sleeps to each deadline in turn, so late wake-ups never add up.
#include <chrono>

namespace platform {

class DeadlineSleeper {
public:
    DeadlineSleeper();
    ~DeadlineSleeper();
    DeadlineSleeper(const DeadlineSleeper&) = delete;
    DeadlineSleeper& operator=(const DeadlineSleeper&) = delete;

    // Returns at the deadline or soon after it; at once when it has passed.
    void sleep_until(std::chrono::steady_clock::time_point deadline);

private:
#ifdef _WIN32
    void* timer_ = nullptr;
#endif
};

}  // namespace platform
