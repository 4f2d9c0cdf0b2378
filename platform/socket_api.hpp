#pragma once
// The system's socket calls in one spelling for POSIX systems and Windows; used inside
// platform/ only.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/socket_handle.hpp"

namespace platform::net {

#ifdef _WIN32
using socklen = int;
#else
using socklen = socklen_t;
#endif

// The error of the last failed socket call.
int last_error();
bool interrupted(int err);
bool would_block(int err);
// The system's description of a socket error (on POSIX systems in the lower-case form of
// log lines; on Windows as the system words it).
std::string error_text(int err);

// A TCP or UDP socket that no child process inherits; no_socket on failure.
socket_handle open_socket(int family, int type, int protocol);
void close_socket(socket_handle s);
bool set_nonblocking(socket_handle s);
// Sends without raising a signal on a closed connection; -1 on failure.
std::ptrdiff_t send_some(socket_handle s, const char* data, std::size_t size);
// Sends the pieces in order as far as the connection takes them at once, without waiting:
// the bytes sent (0 when it takes none now), -1 on failure. Safe while another thread blocks
// in a receive on the same socket.
std::ptrdiff_t send_now(socket_handle s, const std::string_view* pieces, std::size_t count);
// -1 on failure, 0 at the end of the stream.
std::ptrdiff_t recv_some(socket_handle s, char* data, std::size_t size);
// As recv_some, without waiting: -1 with a would_block error when nothing has arrived.
std::ptrdiff_t recv_now(socket_handle s, char* data, std::size_t size);
// Waits for events on one socket: >0 ready (revents filled), 0 at timeout, <0 failure.
int poll_one(socket_handle s, short events, short& revents, int timeout_ms);
void shutdown_write(socket_handle s);
// True when the peer has closed or reset its side, waiting up to timeout_ms for that; data
// the peer sent and nobody has read yet does not count.
bool peer_closed(socket_handle s, int timeout_ms);

}  // namespace platform::net
