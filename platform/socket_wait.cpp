/*
 * Waits for one socket to become readable or writable through a shared poll loop, and shuts a
 * socket down in both directions.
 */
#include "platform/socket_wait.hpp"

#include "platform/socket_api.hpp"

namespace platform::net {
namespace {

Readiness wait_for(socket_handle s, short events, int timeout_ms) {
    for (;;) {
        short revents = 0;
        const int r = poll_one(s, events, revents, timeout_ms);
        // A signal is neither readiness nor failure, so the poll starts again.
        if (r < 0 && interrupted(last_error())) continue;
        if (r < 0) return Readiness::failed;
        return r == 0 ? Readiness::timeout : Readiness::ready;
    }
}

}  // namespace

Readiness wait_readable(socket_handle s, int timeout_ms) {
    return wait_for(s, POLLIN, timeout_ms);
}

Readiness wait_writable(socket_handle s, int timeout_ms) {
    return wait_for(s, POLLOUT, timeout_ms);
}

void shutdown_both(socket_handle s) {
#ifdef _WIN32
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

}  // namespace platform::net
