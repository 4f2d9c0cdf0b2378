#pragma once
// Waiting on a socket that someone else reads and writes (a library's connection), and
// shutting it down to wake every waiter.

namespace platform::net {

enum class Readiness { ready, timeout, failed };

// Waits until the socket can be read (or has ended, or failed) for up to timeout_ms; a
// negative timeout waits without limit.
Readiness wait_readable(int fd, int timeout_ms);
// Waits until the socket can be written (or has failed) for up to timeout_ms.
Readiness wait_writable(int fd, int timeout_ms);

// Shuts the socket down both ways; blocked waits and reads on it return at once.
void shutdown_both(int fd);

}  // namespace platform::net
