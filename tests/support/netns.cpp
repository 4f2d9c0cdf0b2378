#include "tests/support/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

void enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNET) failed: %s (the tests need root)\n",
                     std::strerror(errno));
        std::exit(2);
    }
    // The socket only serves as a handle for the interface ioctls; nothing is sent on it.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        std::fprintf(stderr, "loopback flags: %s\n", std::strerror(errno));
        std::exit(2);
    }
    // The flags read above are kept and only IFF_UP is added, as the set call replaces the whole
    // flag word.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) {
        std::fprintf(stderr, "loopback up: %s\n", std::strerror(errno));
        std::exit(2);
    }
    ::close(fd);
}

}  // namespace testsupport
