#pragma once
// The peer's UDP sockets: bound to one address and port each, answering every datagram from
// the address and port it went to. The peer's only socket calls live here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"

namespace testpeer {

// An IPv4 or IPv6 address in text form, IPv6 also in square brackets.
std::optional<platform::IpAddress> parse_ip(std::string_view text);

struct Datagram {
    std::uint16_t port = 0;  // the peer's port it arrived on
    platform::SocketAddress source;
    std::string bytes;
    platform::IpAddress local;  // the peer's address it was sent to
    // When it arrived: the system's stamp where the socket has them on, else when it was read.
    std::chrono::steady_clock::time_point received;
};

// The answer to send back to the datagram's source, or nullopt for none.
using Reply = std::function<std::optional<std::string>(const Datagram&)>;

// A datagram to send from the port the triggering datagram arrived on.
struct Outgoing {
    platform::SocketAddress to;
    platform::IpAddress from;  // the peer's own address to send from
    std::string bytes;
};

// What to send for a datagram: answers to its source, or to an address a request came from
// earlier.
using Route = std::function<std::vector<Outgoing>(const Datagram&)>;

class UdpEndpoints {
public:
    UdpEndpoints() = default;
    ~UdpEndpoints();
    UdpEndpoints(const UdpEndpoints&) = delete;
    UdpEndpoints& operator=(const UdpEndpoints&) = delete;

    // Binds every port on the address (an all-zero address: every local address of its
    // family). On failure the error text, such as "listen udp 127.0.0.1:5060: bind: ...".
    // With receive_times the system stamps each datagram as it arrives, and the sockets get a
    // larger receive buffer (for streams).
    std::optional<std::string> bind(const platform::IpAddress& address,
                                    const std::vector<std::uint16_t>& ports,
                                    bool receive_times = false);

    // Waits up to timeout for datagrams and hands each to reply.
    void serve_once(std::chrono::milliseconds timeout, const Reply& reply);
    void serve_once(std::chrono::milliseconds timeout, const Route& route);

private:
    struct Endpoint {
        int fd = -1;
        bool v6 = false;
        std::uint16_t port = 0;
    };
    void drain(const Endpoint& endpoint, const Route& route);

    std::vector<Endpoint> endpoints_;
    std::string buffer_ = std::string(65536, '\0');
};

}  // namespace testpeer
