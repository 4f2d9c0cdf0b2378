#pragma once
// The datagrams of the SIP message size test, shared by the agent and its test peer. Every
// one is a SIP message on UDP port 5060 with a marker header whose value says what it is:
//
//   X-Size-Test: up seq=7                     agent: a request padded to the size under test;
//                                             the peer acknowledges it
//   X-Size-Test: credit seq=7                 agent: padding that earns the byte credit a
//                                             download needs; never answered
//   X-Size-Test: down seq=7 size=1400 df      agent: asks for a datagram of 1400 bytes, sent
//                                             with don't-fragment when "df" is there
//   X-Size-Test: ack seq=7 size=1000 digest=… peer: what the up request was when it arrived
//   X-Size-Test: answer seq=7 size=1400 digest=…
//                                             peer: the download, exactly `size` bytes; the
//                                             digest is that of its body
//
// A digest is the first 8 bytes of SHA-256, in lower-case hex. Requests are OPTIONS, answers
// "SIP/2.0 200 OK" with the request's Via, From, To, Call-ID and CSeq, so that a SIP helper
// on the way treats them as a dialogue. Bodies are a fixed text pattern (text/plain), the
// padding. The peer sends a source no more bytes than it received from it lately (its byte
// credit), so a download larger than what passes upward is paid for with credit datagrams.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"

namespace wire {

inline constexpr std::string_view size_test_header = "X-Size-Test";
// The largest datagram of the test, either way.
inline constexpr std::size_t size_test_max = 8000;
// The smallest download the peer builds (room for its head).
inline constexpr std::size_t size_test_min_answer = 400;

enum class SizeKind { up, credit, down, ack, answer };

struct SizeField {
    SizeKind kind = SizeKind::up;
    std::uint32_t seq = 0;
    std::size_t size = 0;        // down: asked for; ack: received; answer: sent
    bool dont_fragment = false;  // down only
    std::string digest;          // ack and answer: 16 hex digits

    bool operator==(const SizeField&) const = default;
};

// A request's field: up, credit, or down of `size` bytes.
SizeField size_field(SizeKind kind, std::uint32_t seq, std::size_t size = 0,
                     bool dont_fragment = false);

// The header's value, e.g. "down seq=7 size=1400 df".
std::string size_field_text(const SizeField& field);
// The value read back; nullopt for an unknown kind, a missing or bad seq, a size over
// size_test_max where one belongs, a digest that is not 16 hex digits.
std::optional<SizeField> parse_size_field(std::string_view value);
// The first marker header of a SIP message, read; nullopt without one or when unreadable.
std::optional<SizeField> size_field_of(std::string_view message);

// 16 hex digits: the first 8 bytes of SHA-256 of the bytes.
std::string size_digest(std::string_view bytes);

// The padding text: `length` bytes of a fixed pattern.
std::string size_padding(std::size_t length);

struct SizeRequestFields {
    std::string_view host;           // the udpTestHost value
    platform::SocketAddress local;   // the sending socket's local address
    std::string_view call_id;
    std::string_view tag;
    std::string_view branch;         // after the magic cookie
    SizeField field;                 // up, credit or down
    std::size_t total = 0;           // the datagram's length, padded to it when it is larger
};

// An OPTIONS request of exactly fields.total bytes, or as short as its head allows.
std::string size_request(const SizeRequestFields& fields);

// True for an OPTIONS request that carries a readable marker of a request kind.
bool is_size_request(std::string_view message);

// The peer's acknowledgement of what arrived.
std::string size_ack(std::string_view request, std::uint32_t seq);
// The peer's download of exactly `size` bytes for the request, or nullopt when `size` is
// outside size_test_min_answer..size_test_max or the copied head does not fit.
std::optional<std::string> size_answer(std::string_view request, std::uint32_t seq,
                                       std::size_t size);

struct SizeReply {
    SizeField field;
    // ack: always; answer: the datagram is field.size bytes long and its body has the digest.
    bool intact = false;
};

// An answer of the peer, read by the agent; nullopt for anything else.
std::optional<SizeReply> read_size_reply(std::string_view datagram);

}  // namespace wire
