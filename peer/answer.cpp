#include "peer/answer.hpp"

#include "peer/sip_alg.hpp"
#include "platform/base64.hpp"

namespace testpeer {

bool is_echo_port(std::uint16_t port) {
    return port >= first_echo_port && port <= last_echo_port &&
           (port - first_echo_port) % echo_port_step == 0;
}

std::vector<std::uint16_t> service_ports() {
    std::vector<std::uint16_t> ports{sip_port};
    for (unsigned port = first_echo_port; port <= last_echo_port; port += echo_port_step) {
        ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

std::optional<std::string> answer_for(std::uint16_t port, std::string_view datagram,
                                      const platform::SocketAddress& source,
                                      const AlgSettings& alg) {
    if (datagram.size() > max_datagram) return std::nullopt;
    if (is_echo_port(port)) return std::string(datagram);
    if (port != sip_port) return std::nullopt;
    if (!alg.rewrite) return platform::base64::encode(datagram);

    platform::SocketAddress written = source;
    if (alg.address) written.ip = *alg.address;
    const std::string rewritten = sip_alg_rewrite(datagram, written);
    if (rewritten.size() > max_datagram) return std::nullopt;
    return platform::base64::encode(rewritten);
}

}  // namespace testpeer
