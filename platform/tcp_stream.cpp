/*
 * Runs TCP sockets in non-blocking mode so that a deadline or timeout can bound the waits. dial
 * and Listener::accept produce a Stream and listen produces a Listener; each owns one handle,
 * which moves with it. Reads and writes share a pattern: try the call, repeat it when interrupted,
 * and when it would block wait in wait_until and try again. As the call comes before the wait,
 * data or room already there is used even once the deadline has passed.
 */
#include "platform/tcp_stream.hpp"

#include <cerrno>
#include <utility>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include "platform/sockaddr.hpp"
#include "platform/socket_api.hpp"

namespace platform::tcp {
namespace {

#ifdef _WIN32
constexpr const char* send_call = "wsasend";
constexpr const char* receive_call = "wsarecv";
bool connect_pending(int err) { return err == WSAEWOULDBLOCK; }
#else
constexpr const char* send_call = "write";
constexpr const char* receive_call = "read";
bool connect_pending(int err) { return err == EINPROGRESS; }
#endif

// Whole milliseconds until the deadline, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // Adding 999 first rounds up: 1500 us gives 2499 / 1000 = 2 ms. Rounding down would turn the
    // last fraction of a millisecond into 0, which callers read as the deadline having passed.
    const auto ms = (us + 999) / 1000;
    // The cap keeps the value within int. A longer wait ends early with nothing ready, and the
    // callers' loops then ask again for what is left.
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for the events until the deadline: true when ready (or failed: the next call tells).
bool wait_until(net::socket_handle fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) return false;
        short revents = 0;
        const int rc = net::poll_one(fd, events, revents, ms);
        if (rc > 0) return true;
        // A timeout or an interrupted poll goes round again with the remaining time worked out
        // afresh, so interruptions do not lengthen the wait.
        if (rc < 0 && !net::interrupted(net::last_error())) return true;
    }
}

#ifdef _WIN32
// WSAPoll misses a failed connect on older Windows; select reports it in the except set.
int wait_connected(net::socket_handle fd, Clock::time_point deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) return -1;
        // select overwrites the sets it is given, so they are filled again each round.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(static_cast<SOCKET>(fd), &writable);
        FD_SET(static_cast<SOCKET>(fd), &failed);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int rc = ::select(0, nullptr, &writable, &failed, &tv);
        if (rc < 0) return net::last_error();
        if (rc == 0) continue;
        int err = 0;
        int length = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length);
        return err;
    }
}
#else
// 0 once connected, the connect's error, or -1 at the deadline.
int wait_connected(net::socket_handle fd, Clock::time_point deadline) {
    if (!wait_until(fd, POLLOUT, deadline)) return -1;
    // A socket turns writable both when the connect succeeds and when it fails, so only SO_ERROR
    // tells the two apart.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
    return err;
}
#endif

SocketAddress local_of(net::socket_handle fd) {
    sockaddr_storage ss{};
    net::socklen length = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length);
    return net::from_sockaddr(ss);
}

}  // namespace

// Stream and Listener have private constructors and name this struct a friend; dial, listen and
// Listener::accept build their results through it.
struct Access {
    static Stream stream(net::socket_handle fd, SocketAddress local, SocketAddress peer) {
        return Stream(fd, local, peer);
    }
    static Listener listener(net::socket_handle fd, SocketAddress address) {
        return Listener(fd, address);
    }
};

Stream::Stream(net::socket_handle fd, SocketAddress local, SocketAddress peer)
    : fd_(fd), local_(local), peer_(peer) {}

// The source keeps no_socket, so its destructor closes nothing and the handle has one owner. The
// addresses are copied, so a moved-from stream still reports them.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, net::no_socket)), local_(other.local_), peer_(other.peer_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, net::no_socket);
        local_ = other.local_;
        peer_ = other.peer_;
    }
    return *this;
}

Stream::~Stream() { close(); }

void Stream::close() {
    if (fd_ != net::no_socket) net::close_socket(fd_);
    // Makes a second close, or the destructor after a close, do nothing; the old number could by
    // then belong to another socket.
    fd_ = net::no_socket;
}

std::shared_ptr<net::ConnectionCut> Stream::cut_handle() const {
    return std::make_shared<net::ConnectionCut>(fd_);
}

std::string Stream::error_prefix(const char* op) const {
    return std::string(op) + " tcp " + host_port_text(local_) + "->" + host_port_text(peer_) +
           ": ";
}

// The view shrinks to what is unsent: when 4 of 10 bytes are taken, the next round offers the last
// 6. An error does not say how many bytes went out before it.
Result<void> Stream::send_all(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const std::ptrdiff_t n = net::send_some(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int err = net::last_error();
        if (n < 0 && net::interrupted(err)) continue;
        if (n < 0 && !net::would_block(err)) {
            return fail(error_prefix("write") + send_call + ": " + net::error_text(err));
        }
        // Reached when the socket is full, and also when a send took 0 bytes without an error.
        if (!wait_until(fd_, POLLOUT, deadline)) return fail(error_prefix("write") + "i/o timeout");
    }
    return ok();
}

Result<std::size_t> Stream::receive_some(char* buffer, std::size_t size,
                                         Clock::time_point deadline) {
    for (;;) {
        const std::ptrdiff_t n = net::recv_some(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = net::last_error();
        if (net::interrupted(err)) continue;
        if (!net::would_block(err)) {
            return fail(error_prefix("read") + receive_call + ": " + net::error_text(err));
        }
        if (!wait_until(fd_, POLLIN, deadline)) return fail(error_prefix("read") + "i/o timeout");
    }
}

std::optional<std::size_t> Stream::unacknowledged() const {
#ifdef __linux__
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued >= 0) return static_cast<std::size_t>(queued);
#endif
    return std::nullopt;
}

Result<std::size_t> Stream::send_some(const char* data, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const std::ptrdiff_t n = net::send_some(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = net::last_error();
        if (net::interrupted(err)) continue;
        if (!net::would_block(err)) {
            return fail(error_prefix("write") + send_call + ": " + net::error_text(err));
        }
        if (!wait_until(fd_, POLLOUT, deadline)) return std::size_t{0};
    }
}

// The same loop as receive_some, but the deadline is a result and not an error. Callers must test
// the optional before the count: empty means nothing came in time, while a held 0 means the end of
// the stream.
Result<std::optional<std::size_t>> Stream::receive_until(char* buffer, std::size_t size,
                                                         Clock::time_point deadline) {
    for (;;) {
        const std::ptrdiff_t n = net::recv_some(fd_, buffer, size);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        const int err = net::last_error();
        if (net::interrupted(err)) continue;
        if (!net::would_block(err)) {
            return fail(error_prefix("read") + receive_call + ": " + net::error_text(err));
        }
        if (!wait_until(fd_, POLLIN, deadline)) return std::optional<std::size_t>();
    }
}

Result<Stream> dial(const SocketAddress& peer, Clock::time_point deadline) {
    const std::string prefix = "dial tcp " + host_port_text(peer) + ": ";
    sockaddr_storage ss{};
    const net::socklen length = net::to_sockaddr(peer, ss);
    const net::socket_handle fd = net::open_socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == net::no_socket) return fail(prefix + "socket: " + net::error_text(net::last_error()));
    // Has to come before connect: a blocking connect would wait as long as the system chooses, and
    // the deadline could not end it.
    net::set_nonblocking(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

    // Ends as 0 when connected (at once or after the wait), -1 at the deadline, or the system's
    // error code.
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
        err = net::last_error();
        if (connect_pending(err)) err = wait_connected(fd, deadline);
    }
    if (err != 0) {
        net::close_socket(fd);
        if (err == -1) return fail(prefix + "i/o timeout");
        return fail(prefix + "connect: " + net::error_text(err));
    }
    return Access::stream(fd, local_of(fd), peer);
}

Listener::Listener(net::socket_handle fd, SocketAddress address) : fd_(fd), address_(address) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, net::no_socket)), address_(other.address_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ != net::no_socket) net::close_socket(fd_);
        fd_ = std::exchange(other.fd_, net::no_socket);
        address_ = other.address_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ != net::no_socket) net::close_socket(fd_);
}

std::optional<Stream> Listener::accept(std::chrono::milliseconds timeout) {
    short revents = 0;
    if (net::poll_one(fd_, POLLIN, revents, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    sockaddr_storage ss{};
    net::socklen length = sizeof ss;
    const net::socket_handle fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&ss), &length);
    // The connection can vanish between the poll and the accept; the listener is non-blocking, so
    // accept then fails instead of hanging.
    if (fd == net::no_socket) return std::nullopt;
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, and Stream's
    // deadlines depend on it.
    net::set_nonblocking(fd);
    return Access::stream(fd, local_of(fd), net::from_sockaddr(ss));
}

Result<Listener> listen(const SocketAddress& address) {
    const std::string prefix = "listen tcp " + host_port_text(address) + ": ";
    sockaddr_storage ss{};
    const net::socklen length = net::to_sockaddr(address, ss);
    const net::socket_handle fd = net::open_socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == net::no_socket) return fail(prefix + "socket: " + net::error_text(net::last_error()));
    // On POSIX, SO_REUSEADDR lets a restarted program bind while old connections on the port are
    // in TIME_WAIT. On Windows it would let a second socket take a port in use, so it is left out
    // there.
    const int one = 1;
#ifndef _WIN32
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    // Keeps an IPv6 wildcard listener off IPv4, so that an IPv4 listener can hold the same port.
    // It must be set before bind.
    if (address.ip.v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
        // Saved first, since closing the socket may overwrite the last error.
        const int err = net::last_error();
        net::close_socket(fd);
        return fail(prefix + "bind: " + net::error_text(err));
    }
    if (::listen(fd, 128) != 0) {
        const int err = net::last_error();
        net::close_socket(fd);
        return fail(prefix + "listen: " + net::error_text(err));
    }
    net::set_nonblocking(fd);
    return Access::listener(fd, local_of(fd));
}

}  // namespace platform::tcp
