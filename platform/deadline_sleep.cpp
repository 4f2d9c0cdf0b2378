/*
 * Blocks the calling thread until a steady-clock time, with the implementation chosen at compile
 * time. On Windows each object owns a timer handle from constructor to destructor, and sleep_until
 * arms it with the time left; arming replaces an earlier setting, so an object serves one sleeping
 * thread at a time. Elsewhere there is no state, and the kernel is given the absolute time itself.
 */
#include "platform/deadline_sleep.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>

#include <cerrno>
#endif

namespace platform {

#ifdef _WIN32

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

DeadlineSleeper::DeadlineSleeper() {
    timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS);
    // Before Windows 10 1803 only the plain timer exists (about 1 ms at best).
    if (timer_ == nullptr) timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

DeadlineSleeper::~DeadlineSleeper() {
    if (timer_ != nullptr) ::CloseHandle(timer_);
}

void DeadlineSleeper::sleep_until(std::chrono::steady_clock::time_point deadline) {
    // The clock, not the wake-up, decides when to return: a wait that ends early leads to another
    // round with the time still left.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (deadline <= now) return;  // compared first: a deadline long past cannot overflow
        const auto left = deadline - now;
        // A relative due time in 100 ns units, rounded up; negative means relative.
        const auto ticks = (std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 99) / 100;
        LARGE_INTEGER due;
        // With 250 ns left, (250 + 99) / 100 gives 3 ticks, passed as -3. Rounding down could give
        // 0 just before the deadline and make the loop spin.
        due.QuadPart = -static_cast<LONGLONG>(ticks);
        // Without a usable timer the wait falls back to whole milliseconds of 10000 ticks, rounded
        // up so that even 1 tick sleeps 1 ms.
        if (timer_ == nullptr || !::SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
            ::Sleep(static_cast<DWORD>((ticks + 9999) / 10000));
            continue;
        }
        ::WaitForSingleObject(timer_, INFINITE);
    }
}

#else

DeadlineSleeper::DeadlineSleeper() = default;
DeadlineSleeper::~DeadlineSleeper() = default;

void DeadlineSleeper::sleep_until(std::chrono::steady_clock::time_point deadline) {
    // libstdc++'s steady_clock is CLOCK_MONOTONIC.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    // A time before the clock's epoch has already passed, and the remainder below would give a
    // negative tv_nsec, which is not valid in a timespec.
    if (since.count() < 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(since.count() / 1000000000);
    at.tv_nsec = static_cast<long>(since.count() % 1000000000);
    // The call returns its error number directly instead of setting errno. As the time is
    // absolute, a sleep broken by a signal restarts with the same value and does not drift.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

#endif

}  // namespace platform
