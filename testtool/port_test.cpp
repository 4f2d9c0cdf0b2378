/*
 * Probes a fixed range of UDP ports on the host in udpTestHost within one request. Each port gets
 * a text with its own number and must return it unchanged before the next is tried. Results gather
 * in one object, which is written once: at the first mismatch or after the last port. A failed
 * dial is answered separately, and the results gathered so far are then dropped.
 */
#include "testtool/port_test.hpp"

#include <chrono>
#include <vector>

#include "platform/log.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/dial_failure.hpp"
#include "testtool/options.hpp"
#include "testtool/results.hpp"

namespace testtool {
namespace {

constexpr int first_port = 15000;
constexpr int last_port = 20000;
constexpr int port_step = 100;
constexpr std::size_t receive_buffer_size = 8192;
constexpr auto reply_wait = std::chrono::seconds(5);

// Every socket of one probe stays open until the handler returns; then they close last
// opened first.
class OpenSockets {
public:
    // Room for all 51 ports, (20000 - 15000) / 100 + 1, so that adding a socket never moves the
    // earlier ones and references from keep stay valid.
    OpenSockets() { sockets_.reserve((last_port - first_port) / port_step + 1); }
    // Spelled out because a vector does not promise the order in which it destroys its elements.
    ~OpenSockets() {
        while (!sockets_.empty()) sockets_.pop_back();
    }
    OpenSockets(const OpenSockets&) = delete;
    OpenSockets& operator=(const OpenSockets&) = delete;

    platform::udp::Socket& keep(platform::udp::Socket socket) {
        return sockets_.emplace_back(std::move(socket));
    }

private:
    std::vector<platform::udp::Socket> sockets_;
};

}  // namespace

void PortTest(platform::http::ResponseWriter& w, platform::http::Request&) {
    OpenSockets open;
    portTestResult result;

    for (int port = first_port; port <= last_port; port += port_step) {
        const std::string payload = "test payload, port " + std::to_string(port);
        platform::udp::DialResult dialed =
            platform::udp::dial(udpTestHost + ':' + std::to_string(port));
        if (!dialed.socket) {
            answer_dial_failure(w, dialed.error);
            return;
        }
        // The deadline is a point in time, so it is set afresh for each port's new socket.
        dialed.socket->set_deadline(platform::udp::Clock::now() + reply_wait);
        platform::udp::Socket& socket = open.keep(std::move(*dialed.socket));

        socket.send(payload);

        std::string buffer(receive_buffer_size, '\0');
        const platform::udp::Socket::Transfer got = socket.receive(buffer.data(), buffer.size());
        if (got.error) platform::log::line(*got.error);
        // Cuts the buffer to what arrived; with nothing received it is empty, which differs from
        // the payload and ends the probe.
        buffer.resize(got.count);

        // Has to come before buffer is moved into the result.
        const bool matched = buffer == payload;
        result.PortTests.push_back({.Port = port, .Send = payload, .Received = std::move(buffer)});
        if (!matched) {
            result.Success = false;
            result.StatusText = "Mindst en port (" + std::to_string(port) + ") er blokeret!";
            w.write(to_json(result));
            return;
        }
    }
    w.write(to_json(result));
}

}  // namespace testtool
