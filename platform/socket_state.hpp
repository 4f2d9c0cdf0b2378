#pragma once
// The state of a socket that a library owns.
#include "platform/socket_handle.hpp"

namespace platform::net {

// True once the socket's connection to its peer is established.
bool has_peer(socket_handle s);

}  // namespace platform::net
