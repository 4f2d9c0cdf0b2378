/*
 * Keeps a private duplicate of a socket and uses it to shut the connection down or to ask the
 * kernel about its traffic; the Windows build does neither.
 */
#include "platform/connection_cut.hpp"

#include <algorithm>

#include "platform/socket_api.hpp"
#include "platform/socket_wait.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

namespace platform::net {

#ifdef _WIN32

ConnectionCut::ConnectionCut(socket_handle) {}
ConnectionCut::~ConnectionCut() = default;
void ConnectionCut::cut() const {}
std::optional<std::chrono::milliseconds> ConnectionCut::idle() const { return std::nullopt; }

#else

ConnectionCut::ConnectionCut(socket_handle s) : dup_(::fcntl(s, F_DUPFD_CLOEXEC, 0)) {}

ConnectionCut::~ConnectionCut() {
    // Closes only the duplicate; the connection stays up while the owner's descriptor is open.
    if (dup_ != no_socket) ::close(dup_);
}

void ConnectionCut::cut() const {
    if (dup_ != no_socket) shutdown_both(dup_);
}

std::optional<std::chrono::milliseconds> ConnectionCut::idle() const {
    if (dup_ == no_socket) return std::nullopt;
    // The smaller of the two ages is the idle time: 9000 ms since receiving and 200 ms since
    // sending gives 200 ms.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(dup_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // Both count from the connection's start; window probes to a reader that takes nothing are
    // no data.
    return std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
}

#endif

}  // namespace platform::net
