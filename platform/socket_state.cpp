/*
 * Tells whether a socket is connected by asking the system for its peer's address.
 */
#include "platform/socket_state.hpp"

#include "platform/socket_api.hpp"

namespace platform::net {

bool has_peer(socket_handle s) {
    sockaddr_storage peer{};
    socklen length = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace platform::net
