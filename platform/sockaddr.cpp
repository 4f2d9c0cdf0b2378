/*
 * Copies address and port between the two forms, choosing the layout by address family one way and
 * by the v6 flag the other. Address bytes stay in network order on both sides; only the port
 * changes byte order.
 */
#include "platform/sockaddr.hpp"

#include <cstring>

namespace platform::net {

SocketAddress from_sockaddr(const sockaddr_storage& ss) {
    SocketAddress out;
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        out.ip.v6 = true;
        std::memcpy(out.ip.bytes.data(), &sin6.sin6_addr, 16);
        out.port = ntohs(sin6.sin6_port);
    } else if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(out.ip.bytes.data(), &sin.sin_addr, 4);
        out.port = ntohs(sin.sin_port);
    }
    return out;
}

socklen to_sockaddr(const SocketAddress& address, sockaddr_storage& ss) {
    // Clearing first leaves the fields not set below, such as the IPv6 scope and flow information,
    // at zero.
    ss = {};
    if (address.ip.v6) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, address.ip.bytes.data(), 16);
        sin6.sin6_port = htons(address.port);
        // The length is that of the family's own structure, not of the larger sockaddr_storage.
        return sizeof sin6;
    }
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, address.ip.bytes.data(), 4);
    sin.sin_port = htons(address.port);
    return sizeof sin;
}

}  // namespace platform::net
