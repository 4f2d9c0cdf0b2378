#pragma once
// A scriptable fake test peer: UDP sockets on given ports of one address, answering each
// datagram as a script says (echo, base64, chosen bytes, silence, late, from elsewhere).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct Datagram {
    std::uint16_t port = 0;  // the peer's port it arrived on
    std::string from_ip;
    std::uint16_t from_port = 0;
    std::string bytes;
};

struct UdpReply {
    explicit UdpReply(std::string reply_bytes) : bytes(std::move(reply_bytes)) {}
    // Sent this long after the datagram arrived.
    UdpReply& after(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    // Sent from another port of the peer's address (0: any free port).
    UdpReply& from_port(std::uint16_t port) {
        source_port = port;
        return *this;
    }
    // Sent from another local address, such as 127.0.0.2.
    UdpReply& from_ip(std::string ip) {
        source_ip = std::move(ip);
        return *this;
    }

    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::optional<std::uint16_t> source_port;  // unset: the port the datagram arrived on
    std::string source_ip;                     // empty: the peer's own address
};

// Called on the peer's thread for each datagram; the replies go back to its source.
using UdpScript = std::function<std::vector<UdpReply>(const Datagram&)>;

class UdpPeer {
public:
    // Binds ip ("127.0.0.1", "::1", ...) on every port (0: a free one); aborts the test run
    // when a port cannot be bound.
    UdpPeer(std::string ip, std::vector<std::uint16_t> ports, UdpScript script);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // The ports as bound, in the order given.
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    std::vector<Datagram> received() const;
    // Waits until at least count datagrams have arrived.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point when;
        Datagram to;  // where the reply goes: from_ip/from_port of the original datagram
        UdpReply reply;
    };
    void serve();
    void send_reply(const Pending& p);

    std::string ip_;
    int family_ = 0;
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    UdpScript script_;
    int wake_fd_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Datagram> received_;
    std::thread thread_;
};

namespace udp_scripts {
UdpScript silent();
UdpScript echo();
UdpScript reply(std::string bytes);
// The datagram back in base64, as the SIP ALG test peer answers.
UdpScript base64_of_datagram();
}  // namespace udp_scripts

std::string base64_encode(std::string_view bytes);

// 15000, 15100, ..., 20000: the ports of the UDP port probe.
std::vector<std::uint16_t> probe_ports();

// One plain client exchange with a UDP socket connected to ip:port: sends the bytes and
// returns the first reply, or nullopt when none came within the timeout.
std::optional<std::string> udp_round_trip(const std::string& ip, std::uint16_t port,
                                          std::string_view bytes,
                                          std::chrono::milliseconds timeout = 5s);

}  // namespace testsupport
