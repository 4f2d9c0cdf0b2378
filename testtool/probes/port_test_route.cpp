/*
 * Sends a short text to each port of the range and waits for its echo before going on to the next.
 * Each port gets one try, and the first reply that is missing or different ends the probe. The
 * answer is written once: either the result with the ports tried so far, or a dial failure in its
 * place.
 */
#include "testtool/probes/port_test_route.hpp"

#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/probes/results.hpp"

namespace testtool {
namespace {

constexpr std::size_t receive_buffer_size = 8192;

// Every socket of one probe stays open until the handler returns; then they close last
// opened first.
class OpenSockets {
public:
    // Room for all sockets is reserved up front, because keep() hands out references into the
    // vector and a reallocation would leave them dangling.
    explicit OpenSockets(std::size_t most) { sockets_.reserve(most); }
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

void run(const PortProbeSettings& s, platform::http::ResponseWriter& w) {
    // Both ends count: 15000 to 20000 with step 100 gives 5000 / 100 + 1 = 51 sockets.
    OpenSockets open(static_cast<std::size_t>((s.last_port - s.first_port) / s.port_step + 1));
    portTestResult result;

    for (int port = s.first_port; port <= s.last_port; port += s.port_step) {
        const std::string payload = "test payload, port " + std::to_string(port);
        platform::Result<platform::udp::Socket> dialed =
            platform::udp::dial(s.udp_test_host + ':' + std::to_string(port));
        if (!dialed) {
            respond_dial_failure(w, dialed.error());
            return;
        }
        // The deadline is a point in time set before the send, so sending and receiving share the
        // one wait.
        dialed->set_deadline(platform::udp::Clock::now() + s.reply_wait);
        platform::udp::Socket& socket = open.keep(std::move(*dialed));

        socket.send(payload);

        std::string buffer(receive_buffer_size, '\0');
        const platform::udp::Socket::Transfer got = socket.receive(buffer.data(), buffer.size());
        // An error is just logged here. If no bytes came, the buffer shrinks to empty below,
        // differs from the payload and fails the port.
        if (got.error) platform::log::line(*got.error);
        buffer.resize(got.count);

        // Compared before the next line moves the buffer away.
        const bool matched = buffer == payload;
        result.PortTests.push_back({.Port = port, .Send = payload, .Received = std::move(buffer)});
        if (!matched) {
            result.Success = false;
            result.StatusText = "Mindst en port (" + std::to_string(port) + ") er blokeret!";
            w.write(to_json(result));
            return;
        }
    }
    // Reached when every port echoed; Success and StatusText keep their defaults.
    w.write(to_json(result));
}

}  // namespace

platform::http::Handler PortTest(PortProbeSettings settings) {
    return [settings = std::move(settings)](platform::http::ResponseWriter& w, platform::http::Request&) {
        run(settings, w);
    };
}

}  // namespace testtool
