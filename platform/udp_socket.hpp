#pragma once
// Connected UDP sockets: one peer address and port per socket, one datagram per send and per
// receive, one absolute deadline for both. A receive ends only with a datagram, at the
// deadline or with an error other than an ICMP port-unreachable report.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"
#include "platform/socket_handle.hpp"

namespace platform::udp {

using Clock = std::chrono::steady_clock;

// Splits "host:port" or "[host]:port". On failure returns the reason, such as
// "too many colons in address".
std::optional<std::string> split_host_port(std::string_view address, std::string& host,
                                           std::string& port);

// The dial error for a failed lookup of host: the resolver's code (getaddrinfo's, or on
// Windows GetAddrInfoW's) and, for EAI_SYSTEM, errno.
std::string lookup_error_text(const std::string& host, int code, int sys_errno);

class Socket {
public:
    struct Transfer {
        std::size_t count = 0;
        std::optional<std::string> error;  // the whole error text, as logged
    };

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    const SocketAddress& local_address() const { return local_; }
    const SocketAddress& peer_address() const { return peer_; }
    // The system's handle, for facilities that add calls of their own (receive times).
    net::socket_handle native_handle() const { return fd_; }

    // Applies to sends and receives alike until set again; traffic does not move it.
    bool set_deadline(Clock::time_point deadline);

    // Sends the bytes as one datagram.
    Transfer send(std::string_view datagram);

    // Receives one datagram into the buffer. A longer datagram fills the buffer with its
    // first bytes and reports an error; the rest of it is lost.
    Transfer receive(char* buffer, std::size_t size);

    void close();

private:
    friend struct Dialer;
    Socket(net::socket_handle fd, SocketAddress local, SocketAddress peer);
    std::string error_prefix(const char* op) const;
    // Waits until the socket is ready for events or the deadline passes; false at the deadline.
    bool wait(short events);

    net::socket_handle fd_ = net::no_socket;
    SocketAddress local_;
    SocketAddress peer_;
    std::optional<Clock::time_point> deadline_;
};

struct DialResult {
    std::optional<Socket> socket;
    std::string error;  // when socket is empty: "dial udp ...", as logged
};

// Connects to "host:port". The host is resolved by the system resolver at every call (any
// address family) unless it is an IP literal; the addresses are tried in the resolver's
// order until one connects, and the first failure is reported when none does. An empty
// host, or an all-zero address, means 127.0.0.1.
DialResult dial(std::string_view address);

}  // namespace platform::udp
