#include "platform/socket_state.hpp"

#include <sys/socket.h>

namespace platform::net {

bool has_peer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace platform::net
