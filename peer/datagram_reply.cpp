/*
 * Chooses the reply to a datagram from its size, the port it came in on and the ALG settings.
 * decide_reply tests the size, then the port, and only for the SIP port goes on to the padded
 * variant and the rewrite. It returns either bytes or the reason for silence, which reply_for
 * drops. Nothing is kept between calls.
 */
#include "peer/datagram_reply.hpp"

#include "peer/sip_alg.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/base64.hpp"

namespace testpeer {

bool is_echo_port(std::uint16_t port) {
    // Within the range, 15100 passes (100 % 100 is 0) and 15150 does not.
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

// Adding 2 rounds up to whole groups of three: 10 bytes give 12 / 3 = 4 groups, so 16 symbols.
std::size_t base64_bound(std::size_t n) { return (n + 2) / 3 * 4; }

DatagramReply decide_reply(std::uint16_t port, std::string_view datagram,
                           const platform::SocketAddress& source, const AlgSettings& alg) {
    // A responder that returns nothing gets its reason here; when there are bytes, the reason has
    // no meaning.
    auto reply = [](std::optional<std::string> bytes) {
        return DatagramReply{std::move(bytes), NoReply::not_answerable};
    };
    if (datagram.size() > max_datagram) return {std::nullopt, NoReply::too_large};
    if (is_echo_port(port)) return reply(std::string(datagram));
    // The ALG of a router watches port 5060 only.
    if (port == other_sip_port) return reply(sip_variant_reply(datagram, datagram.size()));
    if (port != sip_port) return reply(std::nullopt);
    const bool variant = is_padded(datagram);
    if (!alg.rewrite) {
        return reply(variant ? sip_variant_reply(datagram, datagram.size())
                             : platform::base64::encode(datagram));
    }

    platform::SocketAddress written = source;
    if (alg.address) written.ip = *alg.address;
    std::string rewritten = sip_alg_rewrite(datagram, written);
    // The rewrite can lengthen the message, so the limit is tested a second time.
    if (rewritten.size() > max_datagram) return {std::nullopt, NoReply::too_large};
    if (variant) return reply(sip_variant_reply(rewritten, datagram.size()));
    // base64_bound(n) / 4 * 3 bytes encode to exactly base64_bound(n) symbols.
    rewritten.resize(std::min(rewritten.size(), base64_bound(datagram.size()) / 4 * 3));
    return reply(platform::base64::encode(rewritten));
}

std::optional<std::string> reply_for(std::uint16_t port, std::string_view datagram,
                                      const platform::SocketAddress& source,
                                      const AlgSettings& alg) {
    return decide_reply(port, datagram, source, alg).bytes;
}

}  // namespace testpeer
