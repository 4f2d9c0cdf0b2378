#pragma once
// The peer's answer to the SIP ALG variants: a final response (480) that copies Via, From,
// To, Call-ID and CSeq from the request (a router's SIP helper drops an answer without CSeq)
// and carries the base64 text of the request as received, without its padding line. Over
// UDP the answer is never longer than the request: the copy is cut to fit, and a Warning
// header says so.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testpeer {

inline constexpr std::uint16_t other_sip_port = 5080;

// The header line the agent adds so that the answer fits; its presence marks a variant on
// port 5060, whose baseline keeps the plain base64 answer.
inline constexpr std::string_view padding_header = "X-Padding";

// True when the message's head holds the padding line.
bool is_padded(std::string_view message);

// The answer; limit 0 means no length limit. nullopt when the copied headers alone do not
// fit, or the request is not a SIP request.
std::optional<std::string> sip_variant_answer(std::string_view request, std::size_t limit);

}  // namespace testpeer
