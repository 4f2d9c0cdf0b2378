/*
 * Builds the probe's padded STUN Binding request and sorts incoming datagrams by message type,
 * transaction id and, for answers, source address.
 */
#include "testtool/probes/nat_behavior_messages.hpp"

#include "testtool/probes/nat_behavior_verdict.hpp"

namespace testtool {

std::string nat_binding_request(const stun::TransactionId& id, std::uint32_t change) {
    stun::Message m;
    m.type = stun::binding_request;
    m.transaction = id;
    m.change_request = change;
    m.fingerprint = true;
    // A first filler of 4 bytes makes encoded_size count the attribute's header as well; the final
    // length then takes those 4 bytes back. A message of 60 bytes with it gets 120 - 60 + 4 = 64
    // bytes of filler and comes to 120.
    m.padding = 4;
    m.padding_type = stun::attr_filler;
    m.padding = nat_request_size - stun::encoded_size(m) + 4;
    return stun::encode(m);
}

std::optional<NatAnswer> nat_answer(std::string_view datagram, const platform::SocketAddress& from,
                                    const stun::TransactionId& id,
                                    const platform::SocketAddress& expected_from) {
    if (!same_address(from, expected_from)) return std::nullopt;
    const std::optional<stun::Message> m = stun::decode(datagram);
    if (!m || m->type != stun::binding_success || m->transaction != id) return std::nullopt;
    const std::optional<platform::SocketAddress>& mapped = m->xor_mapped ? m->xor_mapped : m->mapped;
    if (!mapped) return std::nullopt;
    return NatAnswer{*mapped, m->other_address};
}

bool is_hairpin_request(std::string_view datagram, const stun::TransactionId& id) {
    const std::optional<stun::Message> m = stun::decode(datagram);
    return m && m->type == stun::binding_request && m->transaction == id;
}

}  // namespace testtool
