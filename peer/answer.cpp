/*
 * Picks the reply for one datagram from its arrival port, its padding and the ALG settings, and
 * keeps no state between calls. Size is checked first, then the port, and only traffic on 5060
 * goes on to the padding test and the rewrite. service_ports lists the ports to bind from the same
 * constants that is_echo_port tests, so the two stay in step.
 */
#include "peer/answer.hpp"

#include "peer/sip_alg.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/base64.hpp"

namespace testpeer {

bool is_echo_port(std::uint16_t port) {
    // The range test has to stand beside the remainder: 14900 gives -100, whose remainder is 0 as
    // well.
    return port >= first_echo_port && port <= last_echo_port &&
           (port - first_echo_port) % echo_port_step == 0;
}

std::vector<std::uint16_t> service_ports() {
    std::vector<std::uint16_t> ports{sip_port, other_sip_port};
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
    // The ALG of a router watches port 5060 only.
    if (port == other_sip_port) return sip_variant_answer(datagram, datagram.size());
    if (port != sip_port) return std::nullopt;
    const bool variant = is_padded(datagram);
    if (!alg.rewrite) {
        return variant ? sip_variant_answer(datagram, datagram.size())
                       : platform::base64::encode(datagram);
    }

    platform::SocketAddress written = source;
    if (alg.address) written.ip = *alg.address;
    const std::string rewritten = sip_alg_rewrite(datagram, written);
    if (rewritten.size() > max_datagram) return std::nullopt;
    // The rewritten text goes in with the size of the datagram as received.
    if (variant) return sip_variant_answer(rewritten, datagram.size());
    return platform::base64::encode(rewritten);
}

}  // namespace testpeer
