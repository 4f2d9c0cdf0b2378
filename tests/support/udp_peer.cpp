/*
 * Runs a UDP endpoint on a background thread that answers datagrams as a script decides, and adds
 * small helpers for base64, port lists and a single client exchange. The constructor binds the
 * sockets before it starts the thread, so the ports are known once it returns. The thread receives
 * a datagram, asks the script for replies, queues them by due time and sends each when that time
 * has come. The list of received datagrams is shared with callers under a mutex, and a condition
 * variable announces additions. The destructor wakes the thread through an eventfd and joins it
 * before closing the sockets.
 */
#include "tests/support/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// Holds an address of either IP family; length is the size of the structure really stored, which
// bind, connect and sendto need beside the pointer.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Tries the text as IPv4, then as IPv6. Host names are not resolved: text that is neither ends the
// process.
Address make_address(const std::string& ip, std::uint16_t port) {
    Address a;
    sockaddr_in sin{};
    if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&a.storage, &sin, sizeof sin);
        a.length = sizeof sin;
        return a;
    }
    sockaddr_in6 sin6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&a.storage, &sin6, sizeof sin6);
        a.length = sizeof sin6;
        return a;
    }
    std::fprintf(stderr, "udp peer: not an IP address: %s\n", ip.c_str());
    std::abort();
}

// Any family other than AF_INET6 is read as IPv4. The port comes back in host byte order, so it
// compares directly with the values in ports_.
void describe(const sockaddr_storage& ss, std::string& ip, std::uint16_t& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        ::inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
        port = ntohs(sin6.sin6_port);
    } else {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
        port = ntohs(sin.sin_port);
    }
    ip = text;
}

// Returns -1 on failure; otherwise the caller owns the descriptor. With port 0 the kernel picks a
// free port, which local_port can then read back.
int bound_socket(const std::string& ip, std::uint16_t port) {
    const Address a = make_address(ip, port);
    const int fd = ::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string ip;
    std::uint16_t port = 0;
    describe(ss, ip, port);
    return port;
}

}  // namespace

UdpPeer::UdpPeer(std::string ip, std::vector<std::uint16_t> ports, UdpScript script)
    : ip_(std::move(ip)), script_(std::move(script)) {
    for (std::uint16_t port : ports) {
        const int fd = bound_socket(ip_, port);
        if (fd < 0) {
            std::fprintf(stderr, "udp peer: cannot bind %s port %u: %s\n", ip_.c_str(), port,
                         std::strerror(errno));
            std::abort();
        }
        fds_.push_back(fd);
        // Asks the kernel for the port instead of storing the requested one, which may be 0. Index
        // i of ports_ must belong to index i of fds_, because serve() and send_reply() look up one
        // through the other.
        ports_.push_back(local_port(fd));
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last: serve() reads the descriptors, the ports and the script without a lock, so
    // none of them may change from here on.
    thread_ = std::thread([this] { serve(); });
}

// Replies that are still waiting for their time are dropped, since serve() returns as soon as it
// sees the wake descriptor.
UdpPeer::~UdpPeer() {
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) std::perror("udp peer: wake");
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(wake_fd_);
}

std::vector<Datagram> UdpPeer::received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

// Counts everything received since construction, not since this call: with two datagrams already
// in, a count of 3 waits for one more. Returns false when the timeout passes first.
bool UdpPeer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, timeout, [&] { return received_.size() >= count; });
}

void UdpPeer::send_reply(const Pending& p) {
    const Address to = make_address(p.to.from_ip, p.to.from_port);
    int fd = -1;
    bool temporary = false;
    // Without a source override the reply leaves through the socket that received the datagram, so
    // a client with a connected socket accepts it.
    if (p.reply.source_ip.empty() && !p.reply.source_port) {
        fd = fds_[static_cast<std::size_t>(
            std::find(ports_.begin(), ports_.end(), p.to.port) - ports_.begin())];
    } else {
        // A missing part of the override is filled in: the peer's own address for the IP, or 0 for
        // the port, which lets the kernel choose. The socket lives for this one reply.
        fd = bound_socket(p.reply.source_ip.empty() ? ip_ : p.reply.source_ip,
                          p.reply.source_port.value_or(0));
        temporary = true;
        if (fd < 0) {
            std::fprintf(stderr, "udp peer: cannot bind the reply's source: %s\n",
                         std::strerror(errno));
            std::abort();
        }
    }
    ::sendto(fd, p.reply.bytes.data(), p.reply.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    if (temporary) ::close(fd);
}

void UdpPeer::serve() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    // Kept last, so that back() finds it and the indexes before it match fds_ and ports_.
    polls.push_back({wake_fd_, POLLIN, 0});
    std::vector<Pending> pending;
    // Larger than any UDP payload, so no datagram is cut short.
    std::string buffer(65536, '\0');

    for (;;) {
        // -1 blocks until a datagram or the wake arrives; it stays so while no reply is pending.
        int timeout_ms = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const Pending& p : pending) {
            // Rounded up, because rounding down would make the loop spin: with 0.4 ms left the
            // wait is 1 ms, not 0. Overdue replies give 0.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.when - now).count();
            const int wait = static_cast<int>(std::max<long long>(0, ms));
            timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
        }
        ::poll(polls.data(), polls.size(), timeout_ms);
        if (polls.back().revents != 0) return;

        for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
            if ((polls[i].revents & POLLIN) == 0) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            // Takes one datagram per socket and round; poll reports the socket again if more are
            // queued. MSG_DONTWAIT keeps the thread from blocking if the reported datagram turns
            // out not to be readable.
            const ssize_t n = ::recvfrom(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            // Zero is not an error: an empty datagram is recorded and passed to the script like
            // any other.
            if (n < 0) continue;
            Datagram d;
            d.port = ports_[i];
            describe(from, d.from_ip, d.from_port);
            d.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
            const auto arrival = std::chrono::steady_clock::now();
            // The script runs without the lock, so a slow one does not hold up received(). Its
            // running time counts towards the delays, as arrival was read before the call.
            for (UdpReply& r : script_(d)) {
                pending.push_back({arrival + r.delay, d, std::move(r)});
            }
            {
                // Recorded before any of its replies is sent, so a client that has its answer will
                // find the datagram in received().
                std::lock_guard<std::mutex> hold(lock_);
                received_.push_back(std::move(d));
            }
            arrived_.notify_all();
        }

        // Due replies go out in the order they were scheduled.
        const auto due_now = std::chrono::steady_clock::now();
        // Stable, so replies with the same due time, such as several without a delay from one
        // script call, keep the script's order.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Pending& a, const Pending& b) { return a.when < b.when; });
        std::size_t sent = 0;
        while (sent < pending.size() && pending[sent].when <= due_now) send_reply(pending[sent++]);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
    }
}

namespace udp_scripts {

UdpScript silent() {
    return [](const Datagram&) { return std::vector<UdpReply>{}; };
}

UdpScript echo() {
    return [](const Datagram& d) { return std::vector<UdpReply>{UdpReply(d.bytes)}; };
}

UdpScript reply(std::string bytes) {
    return [bytes](const Datagram&) { return std::vector<UdpReply>{UdpReply(bytes)}; };
}

UdpScript base64_of_datagram() {
    return [](const Datagram& d) {
        return std::vector<UdpReply>{UdpReply(base64_encode(d.bytes))};
    };
}

}  // namespace udp_scripts

// Each three bytes form a 24-bit number that is split into four 6-bit indexes: "Man" is 0x4D616E,
// giving 19, 22, 5, 46 and so "TWFu".
std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char stop bytes from 0x80 up from being sign-extended over the
        // other bits.
        const auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes left over are padded with zero bits, and '=' fills the group to four
        // characters: "M" gives "TQ==", "Ma" gives "TWE=".
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint16_t> probe_ports() {
    std::vector<std::uint16_t> ports;
    for (unsigned p = 15000; p <= 20000; p += 100) ports.push_back(static_cast<std::uint16_t>(p));
    return ports;
}

// Connecting the socket makes the kernel discard datagrams from any other address or port, so a
// scripted reply from elsewhere ends in nullopt. A failed socket, connect or send gives nullopt
// too.
std::optional<std::string> udp_round_trip(const std::string& ip, std::uint16_t port,
                                          std::string_view bytes,
                                          std::chrono::milliseconds timeout) {
    const Address a = make_address(ip, port);
    const int fd = ::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), 0) >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            std::string buffer(65536, '\0');
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // An empty reply yields an empty string, which stays distinct from nullopt.
            if (n >= 0) out = buffer.substr(0, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace testsupport
