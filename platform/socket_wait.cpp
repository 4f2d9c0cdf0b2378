#include "platform/socket_wait.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::net {
namespace {

Readiness wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Readiness::failed;
        return r == 0 ? Readiness::timeout : Readiness::ready;
    }
}

}  // namespace

Readiness wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

Readiness wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace platform::net
