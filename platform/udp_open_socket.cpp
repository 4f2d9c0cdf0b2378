#include "platform/udp_open_socket.hpp"

#include <algorithm>
#include <utility>

#include "platform/socket_api.hpp"
#include "platform/sockaddr.hpp"

#ifdef _WIN32
#include <mswsock.h>
#endif

namespace platform::udp {
namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return static_cast<int>(std::min<long long>((us + 999) / 1000, 1000000));
}

}  // namespace

Result<OpenSocket> OpenSocket::bind(const IpAddress& local) {
    const std::string where = "listen udp " + host_port_text({local, 0}) + ": ";
    const net::socket_handle fd = net::open_socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == net::no_socket) return fail(where + "socket: " + net::error_text(net::last_error()));
#ifdef _WIN32
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
#endif
    net::set_nonblocking(fd);
    sockaddr_storage ss{};
    const net::socklen length = net::to_sockaddr({local, 0}, ss);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
        const int err = net::last_error();
        net::close_socket(fd);
        return fail(where + "bind: " + net::error_text(err));
    }
    sockaddr_storage bound{};
    net::socklen bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    return OpenSocket(fd, net::from_sockaddr(bound));
}

OpenSocket::OpenSocket(OpenSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, net::no_socket)), local_(other.local_) {}

OpenSocket& OpenSocket::operator=(OpenSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ != net::no_socket) net::close_socket(fd_);
        fd_ = std::exchange(other.fd_, net::no_socket);
        local_ = other.local_;
    }
    return *this;
}

OpenSocket::~OpenSocket() {
    if (fd_ != net::no_socket) net::close_socket(fd_);
}

bool OpenSocket::send_to(const SocketAddress& to, std::string_view bytes) {
    sockaddr_storage ss{};
    const net::socklen length = net::to_sockaddr(to, ss);
#ifdef _WIN32
    const int n = ::sendto(fd_, bytes.data(), static_cast<int>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&ss), length);
#else
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&ss), length);
#endif
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

std::optional<Arrival> OpenSocket::take(std::size_t max_size) {
    std::string buffer(max_size + 1, '\0');
    for (;;) {
        sockaddr_storage from{};
        net::socklen from_length = sizeof from;
#ifdef _WIN32
        const int n = ::recvfrom(fd_, buffer.data(), static_cast<int>(buffer.size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n == SOCKET_ERROR) {
            const int err = ::WSAGetLastError();
            if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;  // too long; a stale report
            return std::nullopt;
        }
#else
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (net::interrupted(net::last_error())) continue;
            return std::nullopt;
        }
#endif
        if (static_cast<std::size_t>(n) > max_size) continue;
        buffer.resize(static_cast<std::size_t>(n));
        return Arrival{net::from_sockaddr(from), std::move(buffer), std::chrono::steady_clock::now()};
    }
}

bool wait_any(const std::vector<OpenSocket*>& sockets, std::chrono::steady_clock::time_point deadline) {
#ifdef _WIN32
    std::vector<WSAPOLLFD> fds;
    for (OpenSocket* s : sockets) fds.push_back({static_cast<SOCKET>(s->native_handle()), POLLRDNORM, 0});
#else
    std::vector<pollfd> fds;
    for (OpenSocket* s : sockets) fds.push_back({s->native_handle(), POLLIN, 0});
#endif
    for (;;) {
        const int ms = remaining_ms(deadline);
#ifdef _WIN32
        const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
#else
        const int ready = ::poll(fds.data(), fds.size(), ms);
#endif
        if (ready > 0) return true;
        if (ready < 0 && net::interrupted(net::last_error())) continue;
        if (ready < 0 || ms == 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace platform::udp
