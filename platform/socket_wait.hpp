#pragma once
// Waiting on a socket that someone else reads and writes (a library's connection), and
// shutting it down to wake every waiter.
#include <cstddef>
#include <span>
#include <vector>

#include "platform/socket_handle.hpp"

namespace platform::net {

enum class Readiness { ready, timeout, failed };

// Waits until the socket can be read (or has ended, or failed) for up to timeout_ms; a
// negative timeout waits without limit.
Readiness wait_readable(socket_handle s, int timeout_ms);
// Waits until the socket can be written (or has failed) for up to timeout_ms.
Readiness wait_writable(socket_handle s, int timeout_ms);
// Waits up to timeout_ms until at least one of the sockets can be read (or has an error
// pending); the indexes of those that can, none at the timeout or on a failure.
std::vector<std::size_t> wait_any_readable(std::span<const socket_handle> sockets, int timeout_ms);
// Shuts the socket down both ways; blocked waits and reads on it return at once.
void shutdown_both(socket_handle s);

}  // namespace platform::net
