/*
 * Writes the probe's text datagrams and parses the peer's replies, which count just when they
 * carry the caller's token.
 */
#include "testtool/probes/nat_lifetime_messages.hpp"

#include <charconv>

namespace testtool {
namespace {

constexpr std::size_t bind_size = 96;
constexpr std::size_t ask_size = 64;

// A token of 16 characters gives BIND 13 + 16 + 1 = 30 characters, then 66 dashes up to 96. A text
// already too long is left uncut.
std::string padded(std::string text, std::size_t size) {
    text += ' ';
    if (text.size() < size) text.append(size - text.size(), '-');
    return text;
}

}  // namespace

std::string nat_bind(std::string_view token) {
    return padded("NATLIFE BIND " + std::string(token), bind_size);
}

std::string nat_ask(std::string_view token) {
    return padded("NATLIFE ASK " + std::string(token), ask_size);
}

std::string nat_alive(std::string_view token) { return "NATLIFE ALIVE " + std::string(token); }

std::optional<std::uint16_t> nat_bound_port(std::string_view datagram, std::string_view token) {
    // The closing space keeps a longer token that starts with this one from matching.
    const std::string prefix = "NATLIFE BOUND " + std::string(token) + " ";
    if (datagram.substr(0, prefix.size()) != prefix) return std::nullopt;
    // The last colon, since an IPv6 address has colons of its own.
    const std::size_t colon = datagram.rfind(':');
    if (colon == std::string_view::npos || colon < prefix.size()) return std::nullopt;
    const std::string_view digits = datagram.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must run to the datagram's end, so trailing text is refused like port 0 or 65536.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

AskReply nat_ask_reply(std::string_view datagram, std::string_view token) {
    if (datagram == "NATLIFE ASKED " + std::string(token)) return AskReply::asked;
    if (datagram == "NATLIFE REFUSED " + std::string(token)) return AskReply::refused;
    return AskReply::none;
}

}  // namespace testtool
