/*
 * Owns the UDP sockets and carries datagrams from them to a callback and its answers back. bind
 * opens one socket per port and asks the system to report where each datagram was sent; serve_once
 * polls the sockets and drains the readable ones. drain reads into the shared buffer_, builds a
 * Datagram, calls the route and sends what it returns. The reported destination can so become the
 * answer's source, even on a socket bound to every local address. As buffer_ is shared, only one
 * thread may serve at a time.
 */
#include "peer/udp_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.hpp"
#include "platform/udp_receive_time.hpp"

namespace testpeer {
namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int drain_limit = 64;

// Ports become host order, while address bytes stay in network order. A family other than IPv6 is
// read as IPv4, which fills only the first 4 bytes.
platform::SocketAddress from_sockaddr(const sockaddr_storage& ss) {
    platform::SocketAddress out;
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        out.ip.v6 = true;
        std::memcpy(out.ip.bytes.data(), &sin6.sin6_addr, 16);
        out.port = ntohs(sin6.sin6_port);
    } else {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(out.ip.bytes.data(), &sin.sin_addr, 4);
        out.port = ntohs(sin.sin_port);
    }
    return out;
}

}  // namespace

std::optional<platform::IpAddress> parse_ip(std::string_view text) {
    // "[::1]" becomes "::1"; "[]" is too short to be stripped and fails both parses below.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    platform::IpAddress ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

UdpEndpoints::~UdpEndpoints() {
    for (const Endpoint& e : endpoints_) ::close(e.fd);
}

// May be called again for further addresses, as endpoints are appended. It stops at the first port
// that fails, and the sockets opened before that stay in endpoints_.
std::optional<std::string> UdpEndpoints::bind(const platform::IpAddress& address,
                                              const std::vector<std::uint16_t>& ports,
                                              bool receive_times) {
    for (std::uint16_t port : ports) {
        const std::string where =
            "listen udp " + platform::host_port_text({address, port}) + ": ";
        const int family = address.v6 ? AF_INET6 : AF_INET;
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return where + "socket: " + platform::sys_error_text(errno);
        // Stored before the bind, so the destructor closes the socket even when a later step
        // fails.
        endpoints_.push_back({fd, address.v6, port});

        // The destination of each datagram, so that the answer leaves from it.
        const int one = 1;
        if (receive_times) {
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            // A stream port takes bursts while the process waits for a core: a larger buffer
            // (beyond the system's limit only for root) rides them out.
            const int bytes = 4 << 20;
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            }
        }
        // Large enough and aligned for both families; length tells bind how much of it counts.
        sockaddr_storage ss{};
        socklen_t length = 0;
        // With V6ONLY an IPv4 socket can hold the same port beside this one.
        if (address.v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
            auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
            sin6.sin6_family = AF_INET6;
            std::memcpy(&sin6.sin6_addr, address.bytes.data(), 16);
            sin6.sin6_port = htons(port);
            length = sizeof sin6;
        } else {
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            auto& sin = reinterpret_cast<sockaddr_in&>(ss);
            sin.sin_family = AF_INET;
            std::memcpy(&sin.sin_addr, address.bytes.data(), 4);
            sin.sin_port = htons(port);
            length = sizeof sin;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
            return where + "bind: " + platform::sys_error_text(errno);
        }
    }
    return std::nullopt;
}

// Wraps the reply as a route with at most one datagram, going back to the source from the address
// it was sent to. Holding reply by reference is fine because the inner call ends before this one
// returns.
void UdpEndpoints::serve_once(std::chrono::milliseconds timeout, const Reply& reply) {
    serve_once(timeout, Route([&reply](const Datagram& d) {
                   std::vector<Outgoing> out;
                   if (std::optional<std::string> answer = reply(d)) {
                       out.push_back({d.source, d.local, std::move(*answer)});
                   }
                   return out;
               }));
}

void UdpEndpoints::serve_once(std::chrono::milliseconds timeout, const Route& route) {
    std::vector<pollfd> fds;
    fds.reserve(endpoints_.size());
    // Same order as endpoints_, so index i below means the same socket in both.
    for (const Endpoint& e : endpoints_) fds.push_back({e.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    // Zero is a timeout and a negative value an error, such as a signal; either way the caller
    // just calls again.
    if (ready <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) drain(endpoints_[i], route);
    }
}

// With 100 datagrams waiting, 64 are handled now; the other 36 make the next poll return at once.
void UdpEndpoints::drain(const Endpoint& endpoint, const Route& route) {
    for (int n = 0; n < drain_limit; ++n) {
        sockaddr_storage source{};
        // Room for the larger IPv6 packet info and a time stamp; the IPv4 info is smaller and fits
        // as well. The alignment lets the headers be read in place.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(timespec))] = {};
        iovec iov{buffer_.data(), buffer_.size()};
        // Set up anew for each datagram, because recvmsg overwrites the name and control lengths.
        msghdr msg{};
        msg.msg_name = &source;
        msg.msg_namelen = sizeof source;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(endpoint.fd, &msg, MSG_DONTWAIT);
        if (got < 0) return;  // nothing more waiting, or an error report that passes

        // The datagram's destination, which answers carry back as their source address.
        std::optional<in_pktinfo> v4_info;
        std::optional<in6_pktinfo> v6_info;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                v4_info.emplace();
                // Copied out because CMSG_DATA need not be aligned for the structure.
                std::memcpy(&*v4_info, CMSG_DATA(c), sizeof *v4_info);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                v6_info.emplace();
                std::memcpy(&*v6_info, CMSG_DATA(c), sizeof *v6_info);
            }
        }
        // buffer_ is larger than the biggest UDP payload, so nothing is cut off. An empty datagram
        // gives empty bytes and still goes to the route.
        Datagram datagram{endpoint.port, from_sockaddr(source),
                          buffer_.substr(0, static_cast<std::size_t>(got)), {},
                          platform::udp::arrival_in(msg, std::chrono::steady_clock::now())};
        datagram.local.v6 = endpoint.v6;
        if (v4_info) std::memcpy(datagram.local.bytes.data(), &v4_info->ipi_addr, 4);
        if (v6_info) std::memcpy(datagram.local.bytes.data(), &v6_info->ipi6_addr, 16);

        // Everything leaves through the socket the datagram arrived on, which fixes the source
        // port; the target must therefore be of that socket's family.
        for (const Outgoing& out : route(datagram)) {
            sockaddr_storage to{};
            socklen_t to_length = 0;
            if (out.to.ip.v6) {
                auto& sin6 = reinterpret_cast<sockaddr_in6&>(to);
                sin6.sin6_family = AF_INET6;
                std::memcpy(&sin6.sin6_addr, out.to.ip.bytes.data(), 16);
                sin6.sin6_port = htons(out.to.port);
                to_length = sizeof sin6;
            } else {
                auto& sin = reinterpret_cast<sockaddr_in&>(to);
                sin.sin_family = AF_INET;
                std::memcpy(&sin.sin_addr, out.to.ip.bytes.data(), 4);
                sin.sin_port = htons(out.to.port);
                to_length = sizeof sin;
            }
            // iovec has no const form; sendmsg only reads the bytes.
            iovec data{const_cast<char*>(out.bytes.data()), out.bytes.size()};
            msghdr send{};
            send.msg_name = &to;
            send.msg_namelen = to_length;
            send.msg_iov = &data;
            send.msg_iovlen = 1;
            alignas(cmsghdr) char send_control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
            send.msg_control = send_control;
            // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for
            // a header. It is reduced below to what the family uses.
            send.msg_controllen = sizeof send_control;
            cmsghdr* s = CMSG_FIRSTHDR(&send);
            if (!endpoint.v6) {
                in_pktinfo back{};
                // On sending, Linux takes the source address from ipi_spec_dst, not from ipi_addr,
                // which held the destination on receipt.
                std::memcpy(&back.ipi_spec_dst, out.from.bytes.data(), 4);
                send.msg_controllen = CMSG_SPACE(sizeof back);
                s->cmsg_level = IPPROTO_IP;
                s->cmsg_type = IP_PKTINFO;
                // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: 28 against 32
                // bytes here on 64-bit Linux.
                s->cmsg_len = CMSG_LEN(sizeof back);
                std::memcpy(CMSG_DATA(s), &back, sizeof back);
            } else {
                in6_pktinfo back{};
                std::memcpy(&back.ipi6_addr, out.from.bytes.data(), 16);
                // The interface of the datagram that arrived, for a link-local address.
                if (v6_info && std::memcmp(&v6_info->ipi6_addr, &back.ipi6_addr, 16) == 0) {
                    // When sending from another address the index stays 0, which leaves the
                    // interface to the system.
                    back.ipi6_ifindex = v6_info->ipi6_ifindex;
                }
                send.msg_controllen = CMSG_SPACE(sizeof back);
                s->cmsg_level = IPPROTO_IPV6;
                s->cmsg_type = IPV6_PKTINFO;
                s->cmsg_len = CMSG_LEN(sizeof back);
                std::memcpy(CMSG_DATA(s), &back, sizeof back);
            }
            ::sendmsg(endpoint.fd, &send, MSG_DONTWAIT);  // a lost answer is a lost datagram
        }
    }
}

}  // namespace testpeer
