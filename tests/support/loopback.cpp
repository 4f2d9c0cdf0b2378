/*
 * Opens, probes and picks TCP ports on the IPv4 loopback address. A descriptor handed out by
 * listen_loopback or connect_loopback belongs to the caller, who must close it; the other two
 * functions close their own.
 */
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

LoopbackListener listen_loopback(int backlog, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port at bind, and getsockname writes that port back into
    // a.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return {};
    }
    return {fd, ntohs(a.sin_port)};
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kernel completes connections for a listening socket, so this can be true before the server
// calls accept.
bool loopback_accepts(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::uint16_t free_tcp_port() {
    const LoopbackListener l = listen_loopback(1);
    // Nothing holds the port after this, so it should be bound soon.
    if (l.fd >= 0) ::close(l.fd);
    return l.port;
}

}  // namespace testsupport
