/*
 * Receives datagrams and gives each an arrival time on the steady clock. receive_timed tries a
 * receive, then polls for the time left and tries again. On POSIX systems the message's control
 * data goes through arrival_in, which turns a wall-clock stamp into an age, and arrival_from_age,
 * which takes that age off the steady time read just after the receive.
 */
#include "platform/udp_receive_time.hpp"

#include <cstring>

#include "platform/socket_api.hpp"

#ifndef _WIN32
#include <time.h>
#endif

namespace platform::udp {
namespace {

#ifdef _WIN32
constexpr const char* receive_call = "wsarecv";

bool port_unreachable(int err) { return err == WSAECONNRESET; }

// One datagram, or -1 with the error in net::last_error().
std::ptrdiff_t receive_one(net::socket_handle s, char* buffer, std::size_t size, TimedDatagram& out) {
    const int n = ::recv(s, buffer, static_cast<int>(size), 0);
    out.arrived = Clock::now();
    if (n != SOCKET_ERROR) return n;
    // Windows reports a datagram longer than the buffer as an error although the buffer has been
    // filled, so it becomes a truncated success.
    if (::WSAGetLastError() != WSAEMSGSIZE) return -1;
    out.truncated = true;
    return static_cast<std::ptrdiff_t>(size);
}
#else
constexpr const char* receive_call = "recvmsg";

bool port_unreachable(int err) { return err == ECONNREFUSED; }

std::ptrdiff_t receive_one(net::socket_handle s, char* buffer, std::size_t size, TimedDatagram& out) {
    iovec iov{buffer, size};
    // The CMSG macros read cmsghdr structures in place, so the bytes need that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s, &msg, 0);
    const Clock::time_point now = Clock::now();
    out.arrived = now;
    if (n < 0) return n;
    out.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    out.arrived = arrival_in(msg, now);
    return n;
}
#endif

}  // namespace

Clock::time_point arrival_from_age(Clock::time_point now, std::chrono::nanoseconds age) {
    // An age of exactly 0 or one minute is still accepted.
    if (age < std::chrono::nanoseconds::zero() || age > std::chrono::minutes(1)) return now;
    return now - std::chrono::duration_cast<Clock::duration>(age);
}

#ifndef _WIN32
Clock::time_point arrival_in(const msghdr& message, Clock::time_point now) {
    // The stamp is wall-clock time: its age, read against the wall clock now, carries over.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    auto& msg = const_cast<msghdr&>(message);  // the CMSG macros take no const
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        // Copied out, since the control data need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // The nanosecond part may be negative: wall 10 s 100 ns and stamp 9 s 900 ns give 1 s less
        // 800 ns, an age of 999999200 ns.
        return arrival_from_age(now, std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                                         std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec));
    }
    return now;
}
#endif

void enable_receive_times(Socket& socket) {
#ifndef _WIN32
    const int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#else
    (void)socket;
#endif
}

Result<std::optional<TimedDatagram>> receive_timed(Socket& socket, char* buffer, std::size_t size,
                                                   std::chrono::milliseconds wait) {
    const net::socket_handle s = socket.native_handle();
    // Fixed once, so passed-over errors and early wake-ups don't lengthen the wait.
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        TimedDatagram got;
        const std::ptrdiff_t n = receive_one(s, buffer, size, got);
        if (n >= 0) {
            got.count = static_cast<std::size_t>(n);
            return std::optional<TimedDatagram>(got);
        }
        const int err = net::last_error();
        if (net::interrupted(err) || port_unreachable(err)) continue;
        if (!net::would_block(err)) {
            return fail(std::string(receive_call) + ": " + net::error_text(err));
        }
        // Rounded up, so 0.2 ms left still polls for 1 ms instead of giving up early. With a wait
        // of 0 the receive has been tried once by now.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<TimedDatagram>();
        short revents = 0;
        // The result isn't needed: the next receive finds the datagram or the error, and the
        // deadline check ends the loop.
        net::poll_one(s, POLLIN, revents, static_cast<int>(left.count()));
    }
}

}  // namespace platform::udp
