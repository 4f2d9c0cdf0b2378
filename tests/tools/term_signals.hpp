#pragma once
// SIGTERM and SIGINT for a test tool whose loop waits in ppoll: both are blocked outside the
// wait, so one that comes between two waits ends the next wait at once.
#include <signal.h>

namespace term_signals {

inline volatile sig_atomic_t stopped = 0;

inline void on_term(int) { stopped = 1; }

// Blocks both and sets the handler; returns the mask to wait under, which lets them in.
inline sigset_t block() {
    sigset_t term, open;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    sigprocmask(SIG_BLOCK, &term, &open);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return open;
}

}  // namespace term_signals
