#pragma once
// Unconnected UDP sockets: each bound to a fresh port of one local address, sending to any
// address and receiving from any, so that a client sees which address an answer came from.
// A set of them is waited on together. ICMP reports never end a receive.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/socket_handle.hpp"

namespace platform::udp {

struct Arrival {
    SocketAddress from;
    std::string bytes;
    std::chrono::steady_clock::time_point at;  // when it was read
};

class OpenSocket {
public:
    // A socket on a port the system picks afresh; on failure "listen udp ADDR: ...".
    static Result<OpenSocket> bind(const IpAddress& local);

    OpenSocket(OpenSocket&& other) noexcept;
    OpenSocket& operator=(OpenSocket&& other) noexcept;
    OpenSocket(const OpenSocket&) = delete;
    OpenSocket& operator=(const OpenSocket&) = delete;
    ~OpenSocket();

    const SocketAddress& local_address() const { return local_; }

    // Sends one datagram; false when the system refused it.
    bool send_to(const SocketAddress& to, std::string_view bytes);

    // A datagram that has arrived, without waiting; nullopt when none has. Datagrams longer
    // than max_size are passed over.
    std::optional<Arrival> take(std::size_t max_size = 2048);

    net::socket_handle native_handle() const { return fd_; }

private:
    OpenSocket(net::socket_handle fd, SocketAddress local) : fd_(fd), local_(local) {}
    net::socket_handle fd_ = net::no_socket;
    SocketAddress local_;
};

// Waits until one of the sockets has a datagram waiting or the deadline passes; true when one
// has.
bool wait_any(const std::vector<OpenSocket*>& sockets, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::udp
