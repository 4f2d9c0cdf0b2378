#pragma once
// TCP on 127.0.0.1 for fixtures: a listening socket on a free port, a connect, a check.
#include <cstdint>

namespace testsupport {

struct LoopbackListener {
    int fd = -1;  // -1 when the socket could not be made, bound or put to listen
    std::uint16_t port = 0;
};

// A socket listening on 127.0.0.1 and a free port (or the given one).
LoopbackListener listen_loopback(int backlog, std::uint16_t port = 0);

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

// True when 127.0.0.1:port accepts a TCP connection now.
bool loopback_accepts(std::uint16_t port);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

}  // namespace testsupport
