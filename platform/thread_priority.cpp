#include "platform/thread_priority.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform {

bool raise_thread_priority_for_media() {
#ifdef _WIN32
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
#else
    // On Linux a thread's nice value is its own: the thread id stands for the thread.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, -10) == 0;
#endif
}

}  // namespace platform
