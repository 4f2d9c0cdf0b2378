/*
 * Binds one UDP socket for each port asked for and answers what arrives on them. serve_once polls
 * the sockets together, and drain reads the ready ones, handing each datagram to the caller's
 * route with its source, destination, arrival time and DSCP. For each answer the route returns,
 * sender picks the socket, and control data sets the source address and, if asked, the DSCP. bind
 * has to come first, since only the sockets it listed are polled. On Windows bind refuses any port
 * and serving does nothing.
 */
#include "platform/udp_endpoints.hpp"

#include <utility>

#include "platform/socket_api.hpp"

#ifndef _WIN32
#include <cerrno>
#include <cstring>

#include "platform/sockaddr.hpp"
#include "platform/sys_error.hpp"
#include "platform/udp_dscp.hpp"
#include "platform/udp_fragmenting.hpp"
#include "platform/udp_receive_time.hpp"
#endif

namespace platform::udp {

Endpoints::~Endpoints() {
    for (const Endpoint& e : endpoints_) net::close_socket(e.fd);
}

void Endpoints::serve_once(std::chrono::milliseconds timeout, const Reply& reply) {
    // Turns the one-answer form into a route: the answer goes to the datagram's source from the
    // address it was sent to, and no answer becomes an empty list.
    serve_once(timeout, Route([&reply](const Datagram& d) {
                   std::vector<Outgoing> out;
                   if (std::optional<std::string> bytes = reply(d)) {
                       out.push_back({d.source, d.local, std::move(*bytes)});
                   }
                   return out;
               }));
}

#ifdef _WIN32

// An empty port list succeeds, so a caller with nothing to serve needs no platform test.
Result<void> Endpoints::bind(const IpAddress& address, const std::vector<std::uint16_t>& ports, bool) {
    if (ports.empty()) return ok();
    return fail("listen udp " + host_port_text({address, ports.front()}) + ": not supported on Windows");
}

// Returns at once, without waiting out the timeout.
void Endpoints::serve_once(std::chrono::milliseconds, const Route&) {}

void Endpoints::drain(const Endpoint&, const Route&) {}

const Endpoints::Endpoint* Endpoints::sender(const Endpoint&, const Outgoing&) const { return nullptr; }

#else

namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int drain_limit = 64;

}  // namespace

// Opens the ports in order and stops at the first failure; the ports before it stay bound and
// listed.
Result<void> Endpoints::bind(const IpAddress& address, const std::vector<std::uint16_t>& ports,
                             bool receive_times) {
    for (std::uint16_t port : ports) {
        const std::string where = "listen udp " + host_port_text({address, port}) + ": ";
        const int family = address.v6 ? AF_INET6 : AF_INET;
        const net::socket_handle fd = net::open_socket(family, SOCK_DGRAM, 0);
        if (fd == net::no_socket) return fail(where + "socket: " + sys_error_text(errno));
        // Listed before the options and the bind, so the error return below needs no close: the
        // destructor closes whatever is listed.
        endpoints_.push_back({fd, address.v6, port, address});
        net::set_nonblocking(fd);

        // The destination of each datagram, so that the reply leaves from it.
        const int one = 1;
        if (receive_times) {
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            // The result can be ignored: where the system refuses, dscp_in finds nothing and the
            // DSCP stays unknown.
            enable_receive_dscp(fd, address.v6);
            // A stream port takes bursts while the process waits for a core: a larger buffer
            // (beyond the system's limit only for root) rides them out.
            const int bytes = 4 << 20;
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            }
        }
        // IPV6_V6ONLY leaves the same port free for an IPv4 endpoint and must be set before bind.
        if (address.v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        } else {
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        }
        sockaddr_storage ss{};
        const net::socklen length = net::to_sockaddr({address, port}, ss);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
            return fail(where + "bind: " + sys_error_text(errno));
        }
    }
    return ok();
}

void Endpoints::serve_once(std::chrono::milliseconds timeout, const Route& route) {
    std::vector<pollfd> fds;
    fds.reserve(endpoints_.size());
    // Keeps the order of endpoints_, because the loop below matches the two lists by index.
    for (const Endpoint& e : endpoints_) fds.push_back({e.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) drain(endpoints_[i], route);
    }
}

// Prefers the arrival's own socket, then the first other one that fits. With endpoints on ports
// 5000 and 5001, a datagram to 5000 answered with from_port 5001 leaves through the second;
// from_port 0 means 5000 again, and 6000 fits no socket and gives null.
const Endpoints::Endpoint* Endpoints::sender(const Endpoint& arrival, const Outgoing& out) const {
    const std::uint16_t port = out.from_port == 0 ? arrival.port : out.from_port;
    const auto serves = [&](const Endpoint& e) {
        // A socket bound to the unspecified address can send from any local address, as drain sets
        // the source per datagram; one bound to a single address has to match.
        return e.port == port && e.v6 == arrival.v6 &&
               (e.address.is_unspecified() || e.address.bytes == out.from.bytes);
    };
    if (serves(arrival)) return &arrival;
    for (const Endpoint& e : endpoints_) {
        if (serves(e)) return &e;
    }
    // The arrival's own port: its socket, the source address set per datagram.
    return port == arrival.port ? &arrival : nullptr;
}

void Endpoints::drain(const Endpoint& endpoint, const Route& route) {
    // Whatever is left after the limit stays queued in the kernel, and the next poll reports the
    // socket again.
    for (int n = 0; n < drain_limit; ++n) {
        sockaddr_storage source{};
        // Sized for in6_pktinfo, the larger of the two destination records, plus a timestamp, a
        // TOS and a traffic class.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(timespec)) +
                                      2 * CMSG_SPACE(sizeof(int))] = {};
        iovec iov{buffer_.data(), buffer_.size()};
        msghdr msg{};
        msg.msg_name = &source;
        msg.msg_namelen = sizeof source;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(endpoint.fd, &msg, MSG_DONTWAIT);
        if (got < 0) return;  // nothing more waiting, or an error report that passes

        // The datagram's destination, which replies carry back as their source address.
        std::optional<in_pktinfo> v4_info;
        std::optional<in6_pktinfo> v6_info;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                v4_info.emplace();
                std::memcpy(&*v4_info, CMSG_DATA(c), sizeof *v4_info);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                v6_info.emplace();
                std::memcpy(&*v6_info, CMSG_DATA(c), sizeof *v6_info);
            }
        }
        // substr copies the bytes, since the next read overwrites buffer_.
        Datagram datagram{endpoint.port, net::from_sockaddr(source),
                          buffer_.substr(0, static_cast<std::size_t>(got)), {},
                          arrival_in(msg, std::chrono::steady_clock::now()), dscp_in(msg)};
        datagram.local.v6 = endpoint.v6;
        if (v4_info) std::memcpy(datagram.local.bytes.data(), &v4_info->ipi_addr, 4);
        if (v6_info) std::memcpy(datagram.local.bytes.data(), &v6_info->ipi6_addr, 16);

        for (const Outgoing& out : route(datagram)) {
            const Endpoint* from = sender(endpoint, out);
            // Drops only this answer; the others still go out.
            if (from == nullptr) continue;
            sockaddr_storage to{};
            const net::socklen to_length = net::to_sockaddr(out.to, to);
            iovec data{const_cast<char*>(out.bytes.data()), out.bytes.size()};
            msghdr send{};
            send.msg_name = &to;
            send.msg_namelen = to_length;
            send.msg_iov = &data;
            send.msg_iovlen = 1;
            alignas(cmsghdr) char send_control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
            send.msg_control = send_control;
            // CMSG_FIRSTHDR returns null unless this length covers a header, so the full size
            // stands first and is cut to the bytes used below.
            send.msg_controllen = sizeof send_control;
            cmsghdr* s = CMSG_FIRSTHDR(&send);
            if (!endpoint.v6) {
                in_pktinfo back{};
                // Linux takes the source address from ipi_spec_dst when sending. The interface
                // index stays 0, which leaves that choice to routing.
                std::memcpy(&back.ipi_spec_dst, out.from.bytes.data(), 4);
                send.msg_controllen = CMSG_SPACE(sizeof back);
                s->cmsg_level = IPPROTO_IP;
                s->cmsg_type = IP_PKTINFO;
                s->cmsg_len = CMSG_LEN(sizeof back);
                std::memcpy(CMSG_DATA(s), &back, sizeof back);
            } else {
                in6_pktinfo back{};
                std::memcpy(&back.ipi6_addr, out.from.bytes.data(), 16);
                // The interface of the datagram that arrived, for a link-local address.
                if (v6_info && std::memcmp(&v6_info->ipi6_addr, &back.ipi6_addr, 16) == 0) {
                    back.ipi6_ifindex = v6_info->ipi6_ifindex;
                }
                send.msg_controllen = CMSG_SPACE(sizeof back);
                s->cmsg_level = IPPROTO_IPV6;
                s->cmsg_type = IPV6_PKTINFO;
                s->cmsg_len = CMSG_LEN(sizeof back);
                std::memcpy(CMSG_DATA(s), &back, sizeof back);
            }
            if (out.dscp) {
                // The DSCP message goes right behind the address. For IPv4 on 64-bit Linux that is
                // 32 bytes used plus 24 more, 56 in all.
                const std::size_t used = send.msg_controllen;
                send.msg_controllen = used + put_dscp_control(send_control + used, endpoint.v6, *out.dscp);
            }
            if (!out.dont_fragment) {
                ::sendmsg(from->fd, &send, MSG_DONTWAIT);  // a lost reply is a lost datagram
                continue;
            }
            // Don't-fragment belongs to the socket, not to the datagram, so the mode is saved,
            // changed for this one send and put back; otherwise later answers would inherit it.
            const int level = from->v6 ? IPPROTO_IPV6 : IPPROTO_IP;
            const int name = from->v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
            int mode = 0;
            socklen_t mode_length = sizeof mode;
            const bool saved = ::getsockopt(from->fd, level, name, &mode, &mode_length) == 0;
            // When the setting does not take, the answer is not sent at all.
            if (set_dont_fragment(from->fd, from->v6, *out.dont_fragment)) {
                ::sendmsg(from->fd, &send, MSG_DONTWAIT);
            }
            if (saved) {
                ::setsockopt(from->fd, level, name, &mode, sizeof mode);
                if (from->v6) {
                    // IPV6_DONTFRAG is a separate option, so putting the discovery mode back would
                    // not clear it.
                    const int off = 0;
                    ::setsockopt(from->fd, IPPROTO_IPV6, IPV6_DONTFRAG, &off, sizeof off);
                }
            }
        }
    }
}

#endif

}  // namespace platform::udp
