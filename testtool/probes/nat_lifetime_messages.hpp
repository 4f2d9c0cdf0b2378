#pragma once
// The datagrams between the NAT lifetime probe and the test peer's UDP port 5070, one line
// of ASCII words each:
//   rung -> peer   "NATLIFE BIND <token> <padding>"   (96 bytes)
//   peer -> rung   "NATLIFE BOUND <token> <public address:port>"
//   ask  -> peer   "NATLIFE ASK <token> <padding>"    (64 bytes)
//   peer -> ask    "NATLIFE ASKED <token>" or "NATLIFE REFUSED <token>"
//   peer -> rung   "NATLIFE ALIVE <token>", sent to the address the rung's BIND came from
// The padding keeps every reply shorter than its request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testtool {

std::string nat_bind(std::string_view token);
std::string nat_ask(std::string_view token);
std::string nat_alive(std::string_view token);

// The public port in a BOUND reply for the token; nullopt for any other datagram.
std::optional<std::uint16_t> nat_bound_port(std::string_view datagram, std::string_view token);

enum class AskReply { none, asked, refused };
// What a datagram on the asking socket says about the token.
AskReply nat_ask_reply(std::string_view datagram, std::string_view token);

}  // namespace testtool
