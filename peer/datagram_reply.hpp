#pragma once
// The peer's reply to one datagram: the SIP port replies with the base64 text of the message
// as it arrived (after the optional ALG rewrite), the echo ports send it back unchanged.
// The SIP ALG variants (padded messages on 5060, every message on 5080) get a SIP response
// that carries the copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"

namespace testpeer {

inline constexpr std::uint16_t sip_port = 5060;
inline constexpr std::uint16_t first_echo_port = 15000;
inline constexpr std::uint16_t last_echo_port = 20000;
inline constexpr std::uint16_t echo_port_step = 100;
// Longest datagram replied to; also the longest message that is encoded after a rewrite.
inline constexpr std::size_t max_datagram = 8192;

bool is_echo_port(std::uint16_t port);

// 5060, 5080, then 15000, 15100, ..., 20000.
std::vector<std::uint16_t> service_ports();

struct AlgSettings {
    bool rewrite = false;
    // Written in place of the source IP the peer saw; the source port is kept.
    std::optional<platform::IpAddress> address;
};

// The longest base64 answer due to an n-byte datagram: 4 * ceil(n / 3). The ALG rewrite is
// cut to the length whose base64 form fits it, so that the rewrite never makes the answer
// longer than that of the message as it arrived.
std::size_t base64_bound(std::size_t n);

// Why a datagram got no reply.
enum class NoReply {
    too_large,       // over max_datagram, before or after a rewrite
    not_answerable,  // an unknown port, not a SIP request where one is due, too short to answer
};

struct DatagramReply {
    std::optional<std::string> bytes;
    NoReply why = NoReply::not_answerable;  // when bytes is empty
};

DatagramReply decide_reply(std::uint16_t port, std::string_view datagram,
                           const platform::SocketAddress& source, const AlgSettings& alg);

// The reply to a datagram that arrived on the peer's port from source, or nullopt when none is
// due (an unknown port, a datagram over max_datagram, a rewrite that grew past it).
std::optional<std::string> reply_for(std::uint16_t port, std::string_view datagram,
                                      const platform::SocketAddress& source,
                                      const AlgSettings& alg);

}  // namespace testpeer
