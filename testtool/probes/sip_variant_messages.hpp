#pragma once
// The messages of the SIP ALG variants, shaped like a real phone's: CR LF line ends, a branch
// that starts with the magic cookie z9hG4bK, rport, a random even media port, Content-Length
// as the last header. Over UDP a padding header line comes before Content-Length, so that the
// test peer's reply (the copied headers and the base64 of the message) is no longer than
// the message itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"

namespace testtool {

enum class SipTransport { udp, tcp, tls };

// The header line the test peer leaves out of its copy.
inline constexpr std::string_view padding_header = "X-Padding";

struct VariantTokens {
    std::string branch;   // after the cookie: 14 symbols
    std::string tag;      // 9 symbols
    std::string call_id;  // 20 symbols
    std::uint16_t media_port = 0;  // even
};

// Draws the tokens through randSeq and the media port from 10000 to 29998 from the
// process-wide random source.
VariantTokens draw_variant_tokens();

struct PhoneFields {
    std::string_view host;        // the udpTestHost value, as given
    platform::SocketAddress local;  // the sending socket's local address
    SipTransport transport = SipTransport::udp;
    const VariantTokens* tokens = nullptr;
};

// An INVITE with an SDP body; "transport=tcp" in the Contact over TCP.
std::string phone_invite(const PhoneFields& fields);

// An OPTIONS for sip:host with the local address as Contact, no body ("transport=tls" in the
// Contact over TLS).
std::string phone_options(const PhoneFields& fields);

// A REGISTER for sip:test@host with the local address as Contact, no body.
std::string phone_register(const PhoneFields& fields);

// The message with a padding line inserted before its Content-Length line, long enough for
// the test peer's reply to fit into a datagram of the message's size, with room for an ALG
// that makes the addresses longer.
std::string with_padding(std::string_view message);

// The message with its padding line taken out, as the test peer encodes it.
std::string without_padding(std::string_view message);

}  // namespace testtool
