#pragma once
// Conversions between the system's socket addresses and SocketAddress; used inside platform/
// only.
#include "platform/ip_text.hpp"
#include "platform/socket_api.hpp"

namespace platform::net {

// An IPv4 or IPv6 address; any other family gives the all-zero IPv4 address and port 0.
SocketAddress from_sockaddr(const sockaddr_storage& ss);

// Fills ss and returns the length to pass with it.
socklen to_sockaddr(const SocketAddress& address, sockaddr_storage& ss);

}  // namespace platform::net
