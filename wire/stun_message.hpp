#pragma once
// STUN Binding messages (RFC 8489, with the behaviour-discovery attributes of RFC 5780), as
// the NAT behaviour probe and the test peer's STUN service speak them:
//
//   0  type (two top bits zero), length of the attributes, magic cookie 0x2112A442   8 bytes
//   8  transaction id                                                              12
//  20  attributes: type, length, value padded to a multiple of 4 bytes
//
// Attributes read and written: MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, CHANGE-REQUEST, PADDING,
// RESPONSE-ORIGIN, OTHER-ADDRESS, SOFTWARE, FINGERPRINT (last, CRC-32 of what comes before it
// xor 0x5354554E). Reading is strict: a message that breaks the framing, repeats an
// attribute it uses, carries a malformed address or a wrong fingerprint is refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"

namespace testtool::stun {

inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::size_t header_size = 20;
// Longest message read; a Binding request or answer is far shorter.
inline constexpr std::size_t max_message = 1500;

inline constexpr std::uint16_t binding_request = 0x0001;
inline constexpr std::uint16_t binding_success = 0x0101;
inline constexpr std::uint16_t binding_error = 0x0111;

inline constexpr std::uint16_t attr_mapped_address = 0x0001;
inline constexpr std::uint16_t attr_change_request = 0x0003;
inline constexpr std::uint16_t attr_xor_mapped_address = 0x0020;
inline constexpr std::uint16_t attr_padding = 0x0026;
// A comprehension-optional type of no meaning, which servers pass over: filler that makes a
// request as long as its answer (a server may answer PADDING with padding of its own).
inline constexpr std::uint16_t attr_filler = 0xBFF0;
inline constexpr std::uint16_t attr_response_port = 0x0027;
inline constexpr std::uint16_t attr_software = 0x8022;
inline constexpr std::uint16_t attr_fingerprint = 0x8028;
inline constexpr std::uint16_t attr_response_origin = 0x802B;
inline constexpr std::uint16_t attr_other_address = 0x802C;

inline constexpr std::uint32_t change_ip = 0x04;
inline constexpr std::uint32_t change_port = 0x02;

using TransactionId = std::array<std::uint8_t, 12>;

struct Message {
    std::uint16_t type = binding_request;
    TransactionId transaction{};
    std::optional<platform::SocketAddress> mapped;      // MAPPED-ADDRESS
    std::optional<platform::SocketAddress> xor_mapped;  // XOR-MAPPED-ADDRESS
    std::optional<platform::SocketAddress> response_origin;
    std::optional<platform::SocketAddress> other_address;
    std::optional<std::uint32_t> change_request;  // the flags change_ip, change_port
    std::size_t padding = 0;  // bytes of PADDING value (written as zeros; 0: none)
    std::uint16_t padding_type = attr_padding;  // written with this type (attr_filler)
    std::string software;     // SOFTWARE; empty: none
    bool fingerprint = false;  // read: it was there and right; write: add it
    // Comprehension-required attributes of other types, in the order they came.
    std::vector<std::uint16_t> unknown_required;
};

// The message in its wire form. The padding is rounded up to a multiple of 4 bytes.
std::string encode(const Message& message);

// The message, or nullopt when the bytes are not one well-formed STUN message (RFC 8489
// framing with the magic cookie, at most max_message bytes).
std::optional<Message> decode(std::string_view bytes);

// The CRC-32 of ISO 3309 / ITU-T V.42, as FINGERPRINT uses it.
std::uint32_t crc32(std::string_view bytes);

// The size encode() gives the message.
std::size_t encoded_size(const Message& message);

}  // namespace testtool::stun
