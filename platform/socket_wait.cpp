/*
 * Waits for sockets to become ready by polling them, and moves no data itself. The two
 * single-socket waits differ only in the event they hand to wait_for, while wait_any_readable
 * polls a whole array in one call.
 */
#include "platform/socket_wait.hpp"

#include "platform/socket_api.hpp"

namespace platform::net {
namespace {

Readiness wait_for(socket_handle s, short events, int timeout_ms) {
    for (;;) {
        short revents = 0;
        const int r = poll_one(s, events, revents, timeout_ms);
        // Must come before the plain failure test: an interrupted poll is negative too, yet says
        // nothing about the socket.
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

std::vector<std::size_t> wait_any_readable(std::span<const socket_handle> sockets, int timeout_ms) {
    std::vector<std::size_t> ready;
    // With no sockets this returns at once, without sitting out the timeout.
    if (sockets.empty()) return ready;
#ifdef _WIN32
    std::vector<WSAPOLLFD> polled(sockets.size());
#else
    std::vector<pollfd> polled(sockets.size());
#endif
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        polled[i].fd = sockets[i];
        polled[i].events = POLLIN;
    }
    for (;;) {
#ifdef _WIN32
        const int r = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
#else
        const int r = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
#endif
        if (r < 0 && interrupted(last_error())) continue;
        if (r <= 0) return ready;
        break;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
        // Any bit counts, not only POLLIN, because poll reports errors and hang-ups unasked. The
        // array was filled in the order of sockets, so i is also the caller's index.
        if (polled[i].revents != 0) ready.push_back(i);
    }
    return ready;
}

void shutdown_both(socket_handle s) {
#ifdef _WIN32
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

}  // namespace platform::net
