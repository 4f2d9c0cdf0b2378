#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/sys_error.hpp"

// Linux and other POSIX systems. A connected UDP socket there reports an ICMP
// port-unreachable as ECONNREFUSED on the next call; receive passes over it.

namespace platform::udp {
namespace {

SocketAddress from_sockaddr(const sockaddr_storage& ss) {
    SocketAddress out;
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        out.ip.v6 = true;
        std::memcpy(out.ip.bytes.data(), &sin6.sin6_addr, 16);
        out.port = ntohs(sin6.sin6_port);
    } else if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(out.ip.bytes.data(), &sin.sin_addr, 4);
        out.port = ntohs(sin.sin_port);
    }
    return out;
}

struct Target {
    sockaddr_storage storage{};
    socklen_t length = 0;
    SocketAddress address;
};

Target make_target(const sockaddr* sa, socklen_t length, std::uint16_t port) {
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

// Resolves the host by the system resolver; on failure returns the error text.
std::string resolve(const std::string& host, std::uint16_t port, std::vector<Target>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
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

timespec remaining(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return {0, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

std::string lookup_error_text(const std::string& host, int code, int sys_errno) {
    const std::string prefix = "dial udp: lookup " + host + ": ";
    if (code == EAI_NONAME
#ifdef EAI_NODATA
        || code == EAI_NODATA
#endif
    ) {
        return prefix + "no such host";
    }
    if (code == EAI_SYSTEM) return prefix + "getaddrinfo: " + sys_error_text(sys_errno);
    return prefix + "getaddrinfo: " + ::gai_strerror(code);
}

std::optional<std::string> split_host_port(std::string_view address, std::string& host,
                                           std::string& port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "missing port in address";
    std::size_t unbracketed_from = 0;  // no '[' may appear from here on
    std::size_t closed_from = 0;       // no ']' may appear from here on
    if (!address.empty() && address.front() == '[') {
        const std::size_t end = address.find(']');
        if (end == std::string_view::npos) return "missing ']' in address";
        if (end + 1 == address.size()) return "missing port in address";
        if (end + 1 != colon) {
            if (address[end + 1] == ':') return "too many colons in address";
            return "missing port in address";
        }
        host = std::string(address.substr(1, end - 1));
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
            if (t.address.ip.is_unspecified()) t = loopback_target(t.address.port);
            const std::string peer = host_port_text(t.address);
            const int fd = ::socket(t.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                    IPPROTO_UDP);
            if (fd < 0) {
                if (first_error.empty()) {
                    first_error = "dial udp " + peer + ": socket: " + sys_error_text(errno);
                }
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.storage), t.length) != 0) {
                if (first_error.empty()) {
                    first_error = "dial udp " + peer + ": connect: " + sys_error_text(errno);
                }
                ::close(fd);
                continue;
            }
            sockaddr_storage local{};
            socklen_t local_length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
            result.socket.emplace(Socket(fd, from_sockaddr(local), t.address));
            return result;
        }
        result.error = std::move(first_error);
        return result;
    }
};

DialResult dial(std::string_view address) { return Dialer::dial(address); }

Socket::Socket(int fd, SocketAddress local, SocketAddress peer)
    : fd_(fd), local_(local), peer_(peer) {}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(other.local_),
      peer_(other.peer_),
      deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
        peer_ = other.peer_;
        deadline_ = other.deadline_;
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Socket::set_deadline(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    deadline_ = deadline;
    return true;
}

std::string Socket::error_prefix(const char* op) const {
    return std::string(op) + " udp " + host_port_text(local_) + "->" + host_port_text(peer_) +
           ": ";
}

bool Socket::wait(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
        if (deadline_ && Clock::now() >= *deadline_) return false;
        timespec left{};
        const timespec* timeout = nullptr;
        if (deadline_) {
            left = remaining(*deadline_);
            timeout = &left;
        }
        const int rc = ::ppoll(&p, 1, timeout, nullptr);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // let the call itself report the error
    }
}

Socket::Transfer Socket::send(std::string_view datagram) {
    Transfer t;
    if (fd_ < 0) {
        t.error = error_prefix("write") + "send: " + sys_error_text(EBADF);
        return t;
    }
    for (;;) {
        if (deadline_ && Clock::now() >= *deadline_) {
            t.error = error_prefix("write") + "i/o timeout";
            return t;
        }
        const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            t.count = static_cast<std::size_t>(n);
            return t;
        }
        const int err = errno;
        if (err == EINTR || err == ECONNREFUSED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            wait(POLLOUT);  // at the deadline, the check above reports it
            continue;
        }
        t.error = error_prefix("write") + "send: " + sys_error_text(err);
        return t;
    }
}

Socket::Transfer Socket::receive(char* buffer, std::size_t size) {
    Transfer t;
    if (fd_ < 0) {
        t.error = error_prefix("read") + "recvmsg: " + sys_error_text(EBADF);
        return t;
    }
    for (;;) {
        if (deadline_ && Clock::now() >= *deadline_) {
            t.error = error_prefix("read") + "i/o timeout";
            return t;
        }
        iovec iov{buffer, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n >= 0) {
            t.count = static_cast<std::size_t>(n);
            if ((msg.msg_flags & MSG_TRUNC) != 0) {
                t.error = error_prefix("read") + "recvmsg: " + sys_error_text(EMSGSIZE);
            }
            return t;
        }
        const int err = errno;
        // ECONNREFUSED: an ICMP port-unreachable for an earlier datagram; keep waiting.
        if (err == EINTR || err == ECONNREFUSED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            wait(POLLIN);
            continue;
        }
        t.error = error_prefix("read") + "recvmsg: " + sys_error_text(err);
        return t;
    }
}

}  // namespace platform::udp
