#pragma once
// The DSCP of UDP datagrams (the upper six bits of the IPv4 TOS byte or the IPv6 traffic
// class; the ECN bits stay the system's): marking what a socket sends, and reading what
// arrives. Marking says honestly whether it took: on Linux the value read back from the
// socket; on Windows, where a program may not choose its DSCP, only through qWAVE (a voice
// flow whose outgoing DSCP the system lets this user set, which by default needs an
// administrator), and "not set" otherwise. Reading needs IP_RECVTOS / IPV6_RECVTCLASS (Linux);
// elsewhere what arrived is unknown.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/result.hpp"
#include "platform/socket_handle.hpp"
#include "platform/udp_receive_time.hpp"
#include "platform/udp_socket.hpp"

#ifndef _WIN32
struct msghdr;
#endif

namespace platform::udp {

// The DSCP of a TOS or traffic class byte, and the byte of a DSCP (ECN bits zero).
constexpr int dscp_of_tos(int tos) { return (tos >> 2) & 0x3F; }
constexpr int tos_of_dscp(int dscp) { return (dscp & 0x3F) << 2; }

// A socket's marking as the system keeps it; on Windows it holds the qWAVE flow, so it must
// live as long as the marking is wanted (and may end before or after the socket).
class DscpMark {
public:
    DscpMark() = default;
    ~DscpMark();
    DscpMark(DscpMark&& other) noexcept;
    DscpMark& operator=(DscpMark&& other) noexcept;
    DscpMark(const DscpMark&) = delete;
    DscpMark& operator=(const DscpMark&) = delete;

    // The DSCP the system says the datagrams leave with; nullopt when it was not set.
    std::optional<int> dscp() const { return dscp_; }

private:
    friend struct DscpAccess;
    std::optional<int> dscp_;
    void* qos_ = nullptr;  // Windows: the qWAVE handle
};

// Marks what the socket sends with dscp (0 to 63). An error says why the system did not
// take it ("setsockopt IP_TOS: ...", "qWAVE: ..."); the socket stays usable either way.
Result<DscpMark> mark_dscp(Socket& socket, int dscp);
// The same for a socket of the family (v6: IPv6) that the caller made itself (POSIX only).
Result<DscpMark> mark_dscp(net::socket_handle socket, bool v6, int dscp);

// Asks the system to hand over each arriving datagram's TOS or traffic class; false where it
// cannot, and then every datagram's DSCP is unknown.
bool enable_receive_dscp(Socket& socket);
bool enable_receive_dscp(net::socket_handle socket, bool v6);

struct MarkedDatagram {
    TimedDatagram datagram;
    std::optional<int> dscp;  // unknown unless enable_receive_dscp succeeded
};

// As receive_timed, with the DSCP the datagram arrived with.
Result<std::optional<MarkedDatagram>> receive_marked(Socket& socket, char* buffer, std::size_t size,
                                                     std::chrono::milliseconds wait);

#ifndef _WIN32
// For programs that read their own sockets with recvmsg: the DSCP that the message's control
// data carries (IP_TOS or IPV6_TCLASS), or nullopt.
std::optional<int> dscp_in(const msghdr& message);

// Control data that marks one datagram sent with sendmsg: writes a control message into
// control (at least dscp_control_space bytes, aligned for cmsghdr) and returns its length.
extern const std::size_t dscp_control_space;
std::size_t put_dscp_control(char* control, bool v6, int dscp);
#endif

}  // namespace platform::udp
