#pragma once
// Receiving datagrams on a connected UDP socket together with the time each one arrived, on
// the steady clock. Where the system stamps datagrams as they come in (Linux), that stamp is
// used, so a receiver that wakes late still reads the true arrival time; elsewhere the time
// is taken when the receive returns.
#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/result.hpp"
#include "platform/udp_socket.hpp"

#ifndef _WIN32
struct msghdr;
#endif

namespace platform::udp {

struct TimedDatagram {
    std::size_t count = 0;
    bool truncated = false;  // longer than the buffer; count is the buffer's size
    Clock::time_point arrived;
};

// Asks the system to stamp each arriving datagram; without that, receive_timed still works.
void enable_receive_times(Socket& socket);

// Waits up to `wait` for one datagram. nullopt when none came in time; an ICMP report of an
// earlier datagram is passed over. An error names the failed call and the system's text.
Result<std::optional<TimedDatagram>> receive_timed(Socket& socket, char* buffer, std::size_t size,
                                                   std::chrono::milliseconds wait);

// The steady-clock point of a system stamp taken `age` ago: now less that age. A stamp from
// the future or older than a minute (the wall clock was set meanwhile) counts as now.
Clock::time_point arrival_from_age(Clock::time_point now, std::chrono::nanoseconds age);

#ifndef _WIN32
// For programs that read their own sockets with recvmsg (SO_TIMESTAMPNS on): the arrival time
// that the message's control data carries, on the steady clock, or `now` when it has none.
// Call it right after the receive, with `now` taken then.
Clock::time_point arrival_in(const msghdr& message, Clock::time_point now);
#endif

}  // namespace platform::udp
