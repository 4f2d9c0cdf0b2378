/*
 * Opens connected, non-blocking UDP sockets from a text address and moves datagrams through them
 * under one absolute deadline. dial splits the text, checks the port, turns the host into a list
 * of Targets and hands back a Socket for the first one that connects. send and receive run the
 * same loop: check the deadline, try the call, and on would-block sleep in wait before trying
 * again. The platform blocks define matching helpers, so that loop needs no conditional code. A
 * Socket owns its handle; a closed or moved-from one holds net::no_socket, which both transfers
 * test first.
 */
#include "platform/udp_socket.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/socket_api.hpp"
#include "platform/sockaddr.hpp"
#include "platform/sys_error.hpp"

#ifdef _WIN32
#include <mswsock.h>

#include "platform/wide_text.hpp"
#else
#include <netdb.h>
#endif

// On POSIX systems a connected UDP socket reports an ICMP port-unreachable as ECONNREFUSED
// on the next call, and receive passes over it. On Windows the report is switched off when
// the socket is made (SIO_UDP_CONNRESET).

namespace platform::udp {
namespace {

using net::from_sockaddr;

// One candidate peer in two forms: storage and length go to connect, while address is the same
// endpoint as a value for error text and for the Socket. make_target fills them together, so they
// agree.
struct Target {
    sockaddr_storage storage{};
    net::socklen length = 0;
    SocketAddress address;
};

// The port is written over the copied address because the resolver is asked without a service and
// the addresses built here leave the port zero. address is read back last so that it includes the
// port. sa must be IPv4 or IPv6, since any other family would be patched as a sockaddr_in; the
// resolve loops filter for this.
Target make_target(const sockaddr* sa, net::socklen length, std::uint16_t port) {
    Target t;
    std::memcpy(&t.storage, sa, length);
    t.length = length;
    if (sa->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(t.storage).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in&>(t.storage).sin_port = htons(port);
    }
    t.address = from_sockaddr(t.storage);
    return t;
}

Target loopback_target(std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return make_target(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, port);
}

// A literal IPv4 or IPv6 address, taken without a lookup.
std::optional<Target> literal_target(const std::string& host, std::uint16_t port) {
    sockaddr_in sin{};
    // inet_pton returns 1 for a complete address of the family. Any other result falls through to
    // the IPv6 try, and then to nullopt, which sends dial to the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        return make_target(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, port);
    }
    sockaddr_in6 sin6{};
    if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        return make_target(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6, port);
    }
    return std::nullopt;
}

#ifdef _WIN32
// Resolves the host by the system resolver; on failure returns the error text.
std::string resolve(const std::string& host, std::uint16_t port, std::vector<Target>& out) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    ADDRINFOW* list = nullptr;
    const std::wstring name = wide::from_utf8(host);
    const int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) return lookup_error_text(host, rc, 0);
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
        // make_target can patch a port into these two families only. If skipping the others leaves
        // nothing, the empty check below turns a successful lookup into an error, so dial never
        // gets an empty list without a reason.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        out.push_back(make_target(ai->ai_addr, static_cast<net::socklen>(ai->ai_addrlen), port));
    }
    ::FreeAddrInfoW(list);
    if (out.empty()) return "dial udp: lookup " + host + ": no such host";
    return {};
}
#else
// Resolves the host by the system resolver; on failure returns the error text.
std::string resolve(const std::string& host, std::uint16_t port, std::vector<Target>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol keeps the resolver from listing an address once per
    // type, which would make dial try the same target again.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // errno is saved before any other call can change it; lookup_error_text needs it for
    // EAI_SYSTEM.
    const int saved_errno = errno;
    if (rc != 0) return lookup_error_text(host, rc, saved_errno);
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        out.push_back(make_target(ai->ai_addr, ai->ai_addrlen, port));
    }
    ::freeaddrinfo(list);
    if (out.empty()) return "dial udp: lookup " + host + ": no such host";
    return {};
}
#endif

// A UDP socket for the family, non-blocking, that reports no ICMP port-unreachable.
net::socket_handle open_udp(int family) {
    const net::socket_handle s = net::open_socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == net::no_socket) return s;
#ifdef _WIN32
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
#endif
    // send and receive depend on would-block results. A blocking socket would sleep inside the
    // call itself, where the deadline is not seen.
    net::set_nonblocking(s);
    return s;
}

// Whole milliseconds until the deadline, rounded up; -1 without a deadline.
int remaining_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    // A passed deadline must give 0, because a negative value stands for no deadline.
    if (left <= Clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    const auto ms = (us + 999) / 1000;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

#ifdef _WIN32
// These names go into error text and need not match the function that runs, which for receiving is
// recv.
constexpr const char* send_call = "wsasend";
constexpr const char* receive_call = "wsarecv";
constexpr int message_too_long = WSAEMSGSIZE;

// Switched off at the socket, but a report already queued may still come.
bool port_unreachable(int err) { return err == WSAECONNRESET; }

// One datagram; a longer one fills the buffer and sets truncated.
std::ptrdiff_t receive_datagram(net::socket_handle s, char* buffer, std::size_t size,
                                bool& truncated) {
    const int n = ::recv(s, buffer, static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    // Winsock reports a cut datagram as a failure although the buffer was filled. It is turned
    // back into a count plus the flag, so receive handles both platforms alike.
    if (::WSAGetLastError() != WSAEMSGSIZE) return -1;
    truncated = true;
    return static_cast<std::ptrdiff_t>(size);
}
#else
constexpr const char* send_call = "send";
constexpr const char* receive_call = "recvmsg";
constexpr int message_too_long = EMSGSIZE;

// An ICMP port-unreachable for an earlier datagram; the socket keeps waiting.
bool port_unreachable(int err) { return err == ECONNREFUSED; }

// recvmsg is used because it hands back msg_flags, where MSG_TRUNC marks a datagram longer than
// the buffer. The count is what was stored: 1500 bytes sent into a 512-byte buffer give 512 and
// truncated.
std::ptrdiff_t receive_datagram(net::socket_handle s, char* buffer, std::size_t size,
                                bool& truncated) {
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(s, &msg, 0);
    truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    return n;
}
#endif

}  // namespace

#ifdef _WIN32
// The code carries the whole error here, so the errno argument goes unnamed. WSANO_DATA means the
// name exists without a usable address, and reads the same to the user as an unknown name.
std::string lookup_error_text(const std::string& host, int code, int) {
    const std::string prefix = "dial udp: lookup " + host + ": ";
    if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return prefix + "no such host";
    return prefix + "getaddrinfow: " + net::error_text(code);
}
#else
std::string lookup_error_text(const std::string& host, int code, int sys_errno) {
    const std::string prefix = "dial udp: lookup " + host + ": ";
    // Not every C library defines EAI_NODATA, hence the guard around it.
    if (code == EAI_NONAME
#ifdef EAI_NODATA
        || code == EAI_NODATA
#endif
    ) {
        return prefix + "no such host";
    }
    // EAI_SYSTEM says no more than that errno holds the cause, so the text comes from the saved
    // errno.
    if (code == EAI_SYSTEM) return prefix + "getaddrinfo: " + sys_error_text(sys_errno);
    return prefix + "getaddrinfo: " + ::gai_strerror(code);
}
#endif

// The last colon must begin the port. In "[::1]:53" it is at 5 and ']' at 4, so host is the three
// characters from 1, "::1", and port is "53". Unbracketed "::1:53" leaves "::1" as the host and
// fails for its colons. The port is not checked and may be empty, as in "host:". host may already
// be written when a reason is returned, so ignore it then.
std::optional<std::string> split_host_port(std::string_view address, std::string& host,
                                           std::string& port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "missing port in address";
    std::size_t unbracketed_from = 0;  // no '[' may appear from here on
    std::size_t closed_from = 0;       // no ']' may appear from here on
    if (!address.empty() && address.front() == '[') {
        const std::size_t end = address.find(']');
        if (end == std::string_view::npos) return "missing ']' in address";
        // In "[::1]" the last colon lies inside the brackets, so the npos test above did not
        // notice the missing port.
        if (end + 1 == address.size()) return "missing port in address";
        if (end + 1 != colon) {
            // In "[::1]:5:3" a colon follows ']' but is not the last one; in "[::1]53" no colon
            // follows.
            if (address[end + 1] == ':') return "too many colons in address";
            return "missing port in address";
        }
        host = std::string(address.substr(1, end - 1));
        // Both searches below start past the accepted brackets, so what they find is a stray one.
        unbracketed_from = 1;
        closed_from = end + 1;
    } else {
        host = std::string(address.substr(0, colon));
        if (host.find(':') != std::string::npos) return "too many colons in address";
    }
    if (address.find('[', unbracketed_from) != std::string_view::npos) {
        return "unexpected '[' in address";
    }
    if (address.find(']', closed_from) != std::string_view::npos) {
        return "unexpected ']' in address";
    }
    port = std::string(address.substr(colon + 1));
    return std::nullopt;
}

// Socket names this type as a friend, which opens its private constructor. It has to stay outside
// the unnamed namespace, or it would be a different type from that friend.
struct Dialer {
    static DialResult dial(std::string_view address) {
        DialResult result;
        std::string host;
        std::string port_text;
        if (auto why = split_host_port(address, host, port_text)) {
            result.error = "dial udp: address " + std::string(address) + ": " + *why;
            return result;
        }
        unsigned port = 0;
        const auto parsed =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars accepts no sign or blank here and stops at the first non-digit, hence the
        // pointer test: "53x" stops early, an empty text gives an error code, and "70000" exceeds
        // the range. Service names fail as well.
        if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() ||
            port > 65535) {
            result.error = "dial udp: address " + port_text + ": invalid port";
            return result;
        }

        std::vector<Target> targets;
        if (host.empty()) {
            targets.push_back(loopback_target(static_cast<std::uint16_t>(port)));
        } else if (auto literal = literal_target(host, static_cast<std::uint16_t>(port))) {
            targets.push_back(*literal);
        } else if (std::string error = resolve(host, static_cast<std::uint16_t>(port), targets);
                   !error.empty()) {
            result.error = std::move(error);
            return result;
        }

        std::string first_error;
        for (Target& t : targets) {
            // The whole target is replaced before its family is read, so an IPv6 "::" also moves
            // to an IPv4 socket.
            if (t.address.ip.is_unspecified()) t = loopback_target(t.address.port);
            const std::string peer = host_port_text(t.address);
            const net::socket_handle fd = open_udp(t.storage.ss_family);
            if (fd == net::no_socket) {
                if (first_error.empty()) {
                    first_error = "dial udp " + peer + ": socket: " + net::error_text(net::last_error());
                }
                continue;
            }
            // Connecting a UDP socket sends nothing; it fixes the peer and the local address.
            // Success does not show that anyone listens there.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.storage), t.length) != 0) {
                // The error is read before close_socket, which may replace it.
                if (first_error.empty()) {
                    first_error = "dial udp " + peer + ": connect: " + net::error_text(net::last_error());
                }
                net::close_socket(fd);
                continue;
            }
            sockaddr_storage local{};
            net::socklen local_length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
            // The Socket is built here and then moved in, because emplace has no access to the
            // private constructor.
            result.socket.emplace(Socket(fd, from_sockaddr(local), t.address));
            return result;
        }
        // Each way of filling targets leaves at least one, so a loop without success has set
        // first_error.
        result.error = std::move(first_error);
        return result;
    }
};

DialResult dial(std::string_view address) { return Dialer::dial(address); }

Socket::Socket(net::socket_handle fd, SocketAddress local, SocketAddress peer)
    : fd_(fd), local_(local), peer_(peer) {}

// Takes the handle out of other, whose destructor would otherwise close it under the new owner.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, net::no_socket)),
      local_(other.local_),
      peer_(other.peer_),
      deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test, self-assignment would close the handle it means to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, net::no_socket);
        local_ = other.local_;
        peer_ = other.peer_;
        deadline_ = other.deadline_;
    }
    return *this;
}

Socket::~Socket() { close(); }

// Clearing the handle makes a repeated call do nothing, which the destructor needs after an
// explicit close.
void Socket::close() {
    if (fd_ != net::no_socket) net::close_socket(fd_);
    fd_ = net::no_socket;
}

bool Socket::set_deadline(Clock::time_point deadline) {
    if (fd_ == net::no_socket) return false;
    deadline_ = deadline;
    return true;
}

std::string Socket::error_prefix(const char* op) const {
    return std::string(op) + " udp " + host_port_text(local_) + "->" + host_port_text(peer_) +
           ": ";
}

// True does not promise readiness: it also covers a failed poll, after which the caller's next
// attempt meets the real error. A poll that times out or is interrupted goes round with a newly
// computed remainder, so interruptions do not stretch the deadline.
bool Socket::wait(short events) {
    for (;;) {
        if (deadline_ && Clock::now() >= *deadline_) return false;
        short revents = 0;
        const int rc = net::poll_one(fd_, events, revents, remaining_ms(deadline_));
        if (rc > 0) return true;
        // On another failure the call itself reports the error.
        if (rc < 0 && !net::interrupted(net::last_error())) return true;
    }
}

Socket::Transfer Socket::send(std::string_view datagram) {
    Transfer t;
    if (fd_ == net::no_socket) {
        t.error = error_prefix("write") + send_call + ": " + sys_error_text(EBADF);
        return t;
    }
    for (;;) {
        // Tested before each attempt, so a passed deadline fails even when the socket is ready.
        if (deadline_ && Clock::now() >= *deadline_) {
            t.error = error_prefix("write") + "i/o timeout";
            return t;
        }
        const std::ptrdiff_t n = net::send_some(fd_, datagram.data(), datagram.size());
        if (n >= 0) {
            t.count = static_cast<std::size_t>(n);
            return t;
        }
        const int err = net::last_error();
        // A port-unreachable report belongs to an earlier datagram and is cleared by being
        // returned. This datagram was not sent yet, so the call is repeated.
        if (net::interrupted(err) || port_unreachable(err)) continue;
        if (net::would_block(err)) {
            wait(POLLOUT);  // at the deadline, the check above reports it
            continue;
        }
        t.error = error_prefix("write") + send_call + ": " + net::error_text(err);
        return t;
    }
}

Socket::Transfer Socket::receive(char* buffer, std::size_t size) {
    Transfer t;
    if (fd_ == net::no_socket) {
        t.error = error_prefix("read") + receive_call + ": " + sys_error_text(EBADF);
        return t;
    }
    for (;;) {
        if (deadline_ && Clock::now() >= *deadline_) {
            t.error = error_prefix("read") + "i/o timeout";
            return t;
        }
        bool truncated = false;
        const std::ptrdiff_t n = receive_datagram(fd_, buffer, size, truncated);
        // Zero is a valid result, an empty datagram, and not an end of stream as on TCP.
        if (n >= 0) {
            t.count = static_cast<std::size_t>(n);
            // count and error are both set in this case, so a caller that tests error first can
            // still use the bytes that fitted.
            if (truncated) {
                t.error = error_prefix("read") + receive_call + ": " + net::error_text(message_too_long);
            }
            return t;
        }
        const int err = net::last_error();
        if (net::interrupted(err) || port_unreachable(err)) continue;
        if (net::would_block(err)) {
            // The result can be ignored, because the check at the top of the loop reports a passed
            // deadline.
            wait(POLLIN);
            continue;
        }
        t.error = error_prefix("read") + receive_call + ": " + net::error_text(err);
        return t;
    }
}

}  // namespace platform::udp
