#pragma once
// A socket as the system names it: a descriptor on POSIX systems, a SOCKET on Windows.
#include <cstdint>

namespace platform::net {
#ifdef _WIN32
using socket_handle = std::uintptr_t;
inline constexpr socket_handle no_socket = ~socket_handle{0};
#else
using socket_handle = int;
inline constexpr socket_handle no_socket = -1;
#endif
}  // namespace platform::net
