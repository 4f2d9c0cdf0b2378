/*
 * Marks outgoing UDP datagrams with a DSCP and reads the DSCP of arriving ones, in separate
 * Windows and POSIX halves. On POSIX a mark is a socket option that is written and read back, and
 * arriving values are control messages that dscp_in finds in what recvmsg filled in. On Windows a
 * mark goes through functions looked up in qwave.dll, and the returned DscpMark owns the handle
 * behind it. enable_receive_dscp has to succeed before receive_marked can report a DSCP.
 */
#include "platform/udp_dscp.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/socket_api.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform::udp {

// Fills DscpMark's private fields for the functions below. Ownership of qos passes to the mark,
// whose destructor closes it; POSIX marks pass null.
struct DscpAccess {
    static DscpMark make(std::optional<int> dscp, void* qos) {
        DscpMark m;
        m.dscp_ = dscp;
        m.qos_ = qos;
        return m;
    }
};

namespace {

#ifdef _WIN32

// qWAVE, loaded when first needed: a Windows Server without the feature has no qwave.dll,
// and the program still starts.
struct QosVersion {
    USHORT major;
    USHORT minor;
};
using CreateHandle = BOOL(WINAPI*)(QosVersion*, HANDLE*);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
using AddSocketToFlow = BOOL(WINAPI*)(HANDLE, SOCKET, sockaddr*, int, DWORD, UINT32*);
using SetFlow = BOOL(WINAPI*)(HANDLE, UINT32, int, ULONG, void*, DWORD, OVERLAPPED*);

constexpr int traffic_type_voice = 4;  // QOSTrafficTypeVoice
constexpr DWORD non_adaptive_flow = 2;  // QOS_NON_ADAPTIVE_FLOW
constexpr int set_outgoing_dscp = 2;    // QOSSetOutgoingDSCPValue

struct Qwave {
    CreateHandle create = nullptr;
    CloseHandleFn close = nullptr;
    AddSocketToFlow add = nullptr;
    SetFlow set = nullptr;
    // One missing export makes the whole set unusable, so this single test is enough before
    // calling through the pointers.
    bool loaded() const { return create && close && add && set; }
};

const Qwave& qwave() {
    // Runs once, at the first call, even with several threads. A failure is remembered too, so the
    // library is not looked for again. It is not unloaded here, so the pointers stay usable for
    // later DscpMark destructors.
    static const Qwave q = [] {
        Qwave out;
        HMODULE dll = ::LoadLibraryExW(L"qwave.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (dll == nullptr) return out;
        out.create = reinterpret_cast<CreateHandle>(reinterpret_cast<void*>(::GetProcAddress(dll, "QOSCreateHandle")));
        out.close = reinterpret_cast<CloseHandleFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "QOSCloseHandle")));
        out.add = reinterpret_cast<AddSocketToFlow>(reinterpret_cast<void*>(::GetProcAddress(dll, "QOSAddSocketToFlow")));
        out.set = reinterpret_cast<SetFlow>(reinterpret_cast<void*>(::GetProcAddress(dll, "QOSSetFlow")));
        return out;
    }();
    return q;
}

std::string windows_error(const char* call) {
    // Must run straight after the failed call, before another call can replace the thread's last
    // error.
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
        return std::string("qWAVE: ") + call + ": access denied (Windows lets only administrators, or a QoS policy, choose the DSCP)";
    }
    return std::string("qWAVE: ") + call + ": " + net::error_text(static_cast<int>(err));
}

#else

Result<DscpMark> mark_posix(net::socket_handle s, bool v6, int dscp) {
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = v6 ? IPV6_TCLASS : IP_TOS;
    const char* name = v6 ? "IPV6_TCLASS" : "IP_TOS";
    // The DSCP sits above the two ECN bits: 46 becomes 46 << 2 = 184, and reading 184 back gives
    // 184 >> 2 = 46.
    const int value = tos_of_dscp(dscp);
    if (::setsockopt(s, level, option, &value, sizeof value) != 0) {
        return fail(std::string("setsockopt ") + name + ": " + net::error_text(errno));
    }
    if (v6) {
        // An IPv6 socket may carry IPv4 too (mapped addresses): mark those alike.
        ::setsockopt(s, IPPROTO_IP, IP_TOS, &value, sizeof value);
    }
    int now = 0;
    socklen_t length = sizeof now;
    if (::getsockopt(s, level, option, &now, &length) != 0) {
        return fail(std::string("getsockopt ") + name + ": " + net::error_text(errno));
    }
    // Compares only the DSCP, so differing ECN bits are no failure. A system that accepts the
    // option but keeps another value ends here as an error.
    if (dscp_of_tos(now) != dscp) {
        return fail(std::string(name) + " reads back DSCP " + std::to_string(dscp_of_tos(now)));
    }
    return DscpAccess::make(dscp, nullptr);
}

// An IPv6 socket asks for both kinds, since IPv4 datagrams can reach it under mapped addresses,
// but only the IPv6 request decides its result.
bool receive_posix(net::socket_handle s, bool v6) {
    const int one = 1;
    const bool v4_ok = ::setsockopt(s, IPPROTO_IP, IP_RECVTOS, &one, sizeof one) == 0;
    const bool v6_ok = v6 && ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one) == 0;
    return v6 ? v6_ok : v4_ok;
}

// An ICMP port unreachable reply to an earlier send can surface as the error of a later receive.
// It concerns no waiting datagram, so receive_marked reads on.
bool port_unreachable(int err) { return err == ECONNREFUSED; }

#endif

}  // namespace

DscpMark::~DscpMark() {
#ifdef _WIN32
    // A non-null handle comes only from a successful mark_dscp, so the close pointer is known to
    // be set.
    if (qos_ != nullptr) qwave().close(static_cast<HANDLE>(qos_));
#endif
}

// A plain move would leave the source's handle in place, and both destructors would close it.
DscpMark::DscpMark(DscpMark&& other) noexcept
    : dscp_(std::exchange(other.dscp_, std::nullopt)), qos_(std::exchange(other.qos_, nullptr)) {}

DscpMark& DscpMark::operator=(DscpMark&& other) noexcept {
    if (this != &other) {
        // Takes over the old mark and closes its handle at the end of this block, once the new
        // values are in.
        DscpMark gone(std::move(*this));
        dscp_ = std::exchange(other.dscp_, std::nullopt);
        qos_ = std::exchange(other.qos_, nullptr);
    }
    return *this;
}

#ifdef _WIN32

Result<DscpMark> mark_dscp(Socket& socket, int dscp) {
    if (dscp < 0 || dscp > 63) return fail("DSCP " + std::to_string(dscp) + " is not 0 to 63");
    const Qwave& q = qwave();
    if (!q.loaded()) return fail("qWAVE is not on this system (qwave.dll), so the DSCP cannot be set");
    QosVersion version{1, 0};
    HANDLE handle = nullptr;
    if (!q.create(&version, &handle)) return fail(windows_error("QOSCreateHandle"));
    // A connected socket: the flow's destination is its peer.
    UINT32 flow = 0;
    if (!q.add(handle, static_cast<SOCKET>(socket.native_handle()), nullptr, traffic_type_voice,
               non_adaptive_flow, &flow)) {
        // Built before the close, which may change the last error it reads.
        const std::string error = windows_error("QOSAddSocketToFlow");
        q.close(handle);
        return fail(error);
    }
    DWORD value = static_cast<DWORD>(dscp);
    if (!q.set(handle, flow, set_outgoing_dscp, sizeof value, &value, 0, nullptr)) {
        const std::string error = windows_error("QOSSetFlow");
        q.close(handle);  // the socket leaves the flow with it, and sends unmarked
        return fail(error);
    }
    return DscpAccess::make(dscp, handle);
}

Result<DscpMark> mark_dscp(net::socket_handle, bool, int) {
    return fail("marking a socket of the caller's own is not supported on Windows");
}

bool enable_receive_dscp(Socket&) { return false; }
bool enable_receive_dscp(net::socket_handle, bool) { return false; }

Result<std::optional<MarkedDatagram>> receive_marked(Socket& socket, char* buffer, std::size_t size,
                                                     std::chrono::milliseconds wait) {
    Result<std::optional<TimedDatagram>> got = receive_timed(socket, buffer, size, wait);
    if (!got) return fail(got.error());
    if (!*got) return std::optional<MarkedDatagram>();
    return std::optional<MarkedDatagram>(MarkedDatagram{**got, std::nullopt});
}

#else

Result<DscpMark> mark_dscp(net::socket_handle socket, bool v6, int dscp) {
    // Checked here because tos_of_dscp masks its argument and would turn 64 into 0.
    if (dscp < 0 || dscp > 63) return fail("DSCP " + std::to_string(dscp) + " is not 0 to 63");
    return mark_posix(socket, v6, dscp);
}

Result<DscpMark> mark_dscp(Socket& socket, int dscp) {
    return mark_dscp(socket.native_handle(), socket.local_address().ip.v6, dscp);
}

bool enable_receive_dscp(net::socket_handle socket, bool v6) { return receive_posix(socket, v6); }

bool enable_receive_dscp(Socket& socket) {
    return receive_posix(socket.native_handle(), socket.local_address().ip.v6);
}

std::optional<int> dscp_in(const msghdr& message) {
    auto& msg = const_cast<msghdr&>(message);  // the CMSG macros take no const
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // A received TOS is one byte and a traffic class an int, hence the two minimum lengths;
        // they keep the copy from reading past a short message.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
            unsigned char tos = 0;
            std::memcpy(&tos, CMSG_DATA(c), 1);
            return dscp_of_tos(tos);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int tclass = 0;
            std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
            return dscp_of_tos(tclass);
        }
    }
    return std::nullopt;
}

const std::size_t dscp_control_space = CMSG_SPACE(sizeof(int));

std::size_t put_dscp_control(char* control, bool v6, int dscp) {
    std::memset(control, 0, dscp_control_space);
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // For sending, an int serves both families, unlike the single byte of a received TOS.
    const int value = tos_of_dscp(dscp);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    // CMSG_SPACE includes the padding after the data, which CMSG_LEN leaves out, so another
    // control message can start right behind this one.
    return dscp_control_space;
}

Result<std::optional<MarkedDatagram>> receive_marked(Socket& socket, char* buffer, std::size_t size,
                                                     std::chrono::milliseconds wait) {
    const net::socket_handle s = socket.native_handle();
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        iovec iov{buffer, size};
        // Room for a timestamp plus both a TOS and a traffic class; messages that do not fit would
        // be cut off. The buffer and msg are set up anew each round because recvmsg overwrites the
        // lengths.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 2 * CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Reads before waiting, so a wait of 0 still fetches a datagram that is already queued.
        const ssize_t n = ::recvmsg(s, &msg, MSG_DONTWAIT);
        const Clock::time_point now = Clock::now();
        if (n >= 0) {
            MarkedDatagram got;
            got.datagram.count = static_cast<std::size_t>(n);
            got.datagram.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
            got.datagram.arrived = arrival_in(msg, now);
            got.dscp = dscp_in(msg);
            return std::optional<MarkedDatagram>(got);
        }
        const int err = errno;
        if (net::interrupted(err) || port_unreachable(err)) continue;
        if (!net::would_block(err)) return fail("recvmsg: " + net::error_text(err));
        // Rounded up, so 0.3 ms left polls for 1 ms instead of ending the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<MarkedDatagram>();
        short revents = 0;
        // The result can be ignored: the next round's read and the deadline decide what happens.
        net::poll_one(s, POLLIN, revents, static_cast<int>(left.count()));
    }
}

#endif

}  // namespace platform::udp
