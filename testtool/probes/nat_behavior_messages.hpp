#pragma once
// The NAT behaviour probe's STUN datagrams: its Binding requests, padded so that no answer a
// server gives to them is longer, and which datagrams count as the answer to one of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"
#include "wire/stun_message.hpp"

namespace testtool {

// Every request is this long; a server's answer to it is at most 100 bytes.
inline constexpr std::size_t nat_request_size = 120;

// A Binding request with CHANGE-REQUEST (flags 0 for none), filler up to nat_request_size and
// FINGERPRINT. The filler is an attribute servers pass over, not PADDING: a server may answer
// PADDING with a datagram of 1500 bytes.
std::string nat_binding_request(const stun::TransactionId& id, std::uint32_t change);

struct NatAnswer {
    platform::SocketAddress mapped;                      // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
    std::optional<platform::SocketAddress> other_address;  // OTHER-ADDRESS
};

// The answer a datagram gives to the request with this transaction id: a Binding success
// response with that id and a mapped address that came from expected_from. Anything else
// (another id, another source, an error response, a malformed message) is nullopt.
std::optional<NatAnswer> nat_answer(std::string_view datagram, const platform::SocketAddress& from,
                                    const stun::TransactionId& id,
                                    const platform::SocketAddress& expected_from);

// Whether a datagram is the hairpinning test's own request (its transaction id), from
// wherever it came.
bool is_hairpin_request(std::string_view datagram, const stun::TransactionId& id);

}  // namespace testtool
