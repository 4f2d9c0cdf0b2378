#pragma once
// A second handle on an accepted TCP connection, for whoever keeps the books on connections:
// it can end the connection from another thread (the owner's blocked read or write returns at
// once) and tell how long the connection has been idle. It holds a duplicate of the socket, so
// it never touches a socket number that has been reused since.
#include <chrono>
#include <optional>

#include "platform/socket_handle.hpp"

namespace platform::net {

class ConnectionCut {
public:
    explicit ConnectionCut(socket_handle s);
    ~ConnectionCut();
    ConnectionCut(const ConnectionCut&) = delete;
    ConnectionCut& operator=(const ConnectionCut&) = delete;

    // Shuts the connection down both ways (nothing on a system without duplicate handles).
    void cut() const;

    // The time since data last went either way; nullopt where the system does not say.
    std::optional<std::chrono::milliseconds> idle() const;

private:
    socket_handle dup_ = no_socket;
};

}  // namespace platform::net
