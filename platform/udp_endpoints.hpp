#pragma once
// Bound UDP sockets for a server: one address and port each, every datagram answered from the
// address and port it went to (so a host with several addresses replies from the right one).
// POSIX systems only; on Windows bind() fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/socket_handle.hpp"

namespace platform::udp {

struct Datagram {
    std::uint16_t port = 0;  // the server's port it arrived on
    SocketAddress source;
    std::string bytes;
    IpAddress local;  // the server's address it was sent to
    // When it arrived: the system's stamp where the socket has them on, else when it was read.
    std::chrono::steady_clock::time_point received;
    // The DSCP it arrived with; read on the ports bound with receive_times (POSIX).
    std::optional<int> dscp;
};

// The reply to send back to the datagram's source, or nullopt for none.
using Reply = std::function<std::optional<std::string>(const Datagram&)>;

// A datagram to send from the port the triggering datagram arrived on, or from another bound
// port of the server.
struct Outgoing {
    Outgoing(SocketAddress to_address, IpAddress from_address, std::string datagram,
             std::uint16_t from_port_number = 0, std::optional<bool> dont_fragment_set = std::nullopt)
        : to(to_address), from(from_address), bytes(std::move(datagram)), from_port(from_port_number),
          dont_fragment(dont_fragment_set) {}

    SocketAddress to;
    IpAddress from;  // the server's own address to send from
    std::string bytes;
    std::uint16_t from_port = 0;  // 0: the port the triggering datagram arrived on
    // Set: sent with don't-fragment on or off (platform/udp_fragmenting.hpp), the socket's
    // own setting kept for the others; unset: as the socket is.
    std::optional<bool> dont_fragment;
    // Set: sent with this DSCP (0 to 63); unset: as the socket is.
    std::optional<int> dscp;
};

// What to send for a datagram: replies to its source, or to an address a request came from
// earlier.
using Route = std::function<std::vector<Outgoing>(const Datagram&)>;

class Endpoints {
public:
    Endpoints() = default;
    ~Endpoints();
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    // Binds every port on the address (an all-zero address: every local address of its
    // family). On failure the error text, such as "listen udp 127.0.0.1:5060: bind: ...".
    // With receive_times the system stamps each datagram as it arrives and tells its DSCP,
    // and the sockets get a larger receive buffer (for streams).
    Result<void> bind(const IpAddress& address, const std::vector<std::uint16_t>& ports,
                      bool receive_times = false);

    // Waits up to timeout for datagrams and hands each to reply.
    void serve_once(std::chrono::milliseconds timeout, const Reply& reply);
    void serve_once(std::chrono::milliseconds timeout, const Route& route);

private:
    struct Endpoint {
        net::socket_handle fd = net::no_socket;
        bool v6 = false;
        std::uint16_t port = 0;
        IpAddress address;  // as bound; all-zero for every local address
    };
    void drain(const Endpoint& endpoint, const Route& route);
    // The endpoint to send an outgoing datagram from; nullptr when none is bound for it.
    const Endpoint* sender(const Endpoint& arrival, const Outgoing& out) const;

    std::vector<Endpoint> endpoints_;
    std::string buffer_ = std::string(65536, '\0');
};

}  // namespace platform::udp
