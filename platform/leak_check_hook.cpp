#include "platform/leak_check_hook.hpp"

#if defined(TESTTOOL_SANITIZE) && !defined(_WIN32)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#endif

namespace platform::leak_check {

#if defined(TESTTOOL_SANITIZE) && !defined(_WIN32)

void install() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Threads started later inherit the mask, so the signal reaches only sigwait below.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        const int leaked = __lsan_do_recoverable_leak_check();
        ::_exit(leaked != 0 ? leak_check_failed : 0);
    }).detach();
}

#else

void install() {}

#endif

}  // namespace platform::leak_check
