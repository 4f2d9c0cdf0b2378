#pragma once
// TCP connections with time limits: a connect that gives up at a deadline, sends and
// receives that end at one, and a listener that accepts one connection at a time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/connection_cut.hpp"
#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/socket_handle.hpp"

namespace platform::tcp {

using Clock = std::chrono::steady_clock;

class Stream {
public:
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    const SocketAddress& local_address() const { return local_; }
    const SocketAddress& peer_address() const { return peer_; }

    // Sends every byte by the deadline. Errors read "write tcp L->P: i/o timeout" or name the
    // failed call.
    Result<void> send_all(std::string_view bytes, Clock::time_point deadline);

    // Receives what has arrived, up to size bytes, waiting until the deadline for the first
    // byte; 0 when the peer has closed its side. Errors read "read tcp L->P: ...".
    Result<std::size_t> receive_some(char* buffer, std::size_t size, Clock::time_point deadline);

    // For bulk transfers that check something between calls: sends what the connection
    // takes of the bytes, waiting until the deadline for room (0 sent at the deadline), and
    // receives what has arrived (nullopt at the deadline, 0 when the peer has closed).
    Result<std::size_t> send_some(const char* data, std::size_t size, Clock::time_point deadline);
    Result<std::optional<std::size_t>> receive_until(char* buffer, std::size_t size, Clock::time_point deadline);

    // Bytes written that the peer has not acknowledged yet (Linux: SIOCOUTQ); nullopt where
    // the system does not say. Safe while another thread sends.
    std::optional<std::size_t> unacknowledged() const;

    void close();

    // A handle that can end this connection from another thread, and tell how long it has
    // been idle.
    std::shared_ptr<net::ConnectionCut> cut_handle() const;

private:
    friend struct Access;
    Stream(net::socket_handle fd, SocketAddress local, SocketAddress peer);
    std::string error_prefix(const char* op) const;

    net::socket_handle fd_ = net::no_socket;
    SocketAddress local_;
    SocketAddress peer_;
};

// Connects to the address; a refused or unreachable peer, or the deadline, fails it with
// "dial tcp P: connect: ..." or "dial tcp P: i/o timeout". Small writes go out at once.
Result<Stream> dial(const SocketAddress& peer, Clock::time_point deadline);

class Listener {
public:
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    const SocketAddress& address() const { return address_; }

    // Waits up to timeout for one connection; nullopt when none came.
    std::optional<Stream> accept(std::chrono::milliseconds timeout);

private:
    friend struct Access;
    Listener(net::socket_handle fd, SocketAddress address);

    net::socket_handle fd_ = net::no_socket;
    SocketAddress address_;
};

// Listens on the address (port 0: one the system picks); errors read
// "listen tcp A: bind: ...".
Result<Listener> listen(const SocketAddress& address);

}  // namespace platform::tcp
