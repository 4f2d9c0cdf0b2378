#pragma once
// The state of a socket that a library owns.

namespace platform::net {

// True once the socket's connection to its peer is established.
bool has_peer(int fd);

}  // namespace platform::net
