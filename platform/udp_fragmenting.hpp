#pragma once
// Whether a UDP socket's datagrams may leave as IP fragments. With don't-fragment set a
// datagram larger than the path takes is dropped on the way (or refused by the local link)
// and never fragmented; on Linux the system's own path MTU guess is ignored too
// (IP_PMTUDISC_PROBE), so each size is tried on the wire. Without it the system fragments
// every datagram larger than the link takes and never sets the flag (IP_PMTUDISC_DONT).
#include "platform/result.hpp"
#include "platform/socket_handle.hpp"

namespace platform::udp {

Result<void> set_dont_fragment(net::socket_handle fd, bool v6, bool dont_fragment);

}  // namespace platform::udp
