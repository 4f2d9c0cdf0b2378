#pragma once
// Sending and receiving on a connected socket in non-blocking mode (one that a library opened,
// say) without ever waiting: the caller watches the socket in its own poll.
#include <cstddef>
#include <string>

#include "platform/socket_handle.hpp"

namespace platform::net {

// What a call without waiting did.
struct IoOutcome {
    enum class Kind { done, later, closed, failed } kind = Kind::done;
    std::size_t bytes = 0;  // done: bytes moved (more than 0)
    std::string error;      // failed: the system's description
};

// Sends what the connection takes now, without raising a signal on a closed connection.
IoOutcome send_without_wait(socket_handle s, const char* data, std::size_t size);
// Receives what has arrived; closed at the end of the stream.
IoOutcome recv_without_wait(socket_handle s, char* data, std::size_t size);
void close_connection(socket_handle s);

}  // namespace platform::net
