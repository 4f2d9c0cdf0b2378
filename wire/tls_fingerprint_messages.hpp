#pragma once
// Asking the test peer over UDP port 5060 for the SHA-256 fingerprint of the certificate it
// presents on TLS port 5061, so that the agent can tell the peer's own certificate from one
// a middlebox answered with. The request is an OPTIONS with "X-Tls-Fingerprint: ask", padded
// (X-Padding) to fingerprint_request_size bytes; the answer, "SIP/2.0 200 OK" with the
// request's Via, From, To, Call-ID and CSeq lines and "X-Tls-Fingerprint: sha256=<64 hex>",
// is never longer than the request: the peer drops a request too short for its answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"

namespace wire {

inline constexpr std::string_view fingerprint_header = "X-Tls-Fingerprint";
inline constexpr std::size_t fingerprint_request_size = 512;
inline constexpr std::size_t fingerprint_request_max = 2048;  // longer ones go unread

struct FingerprintRequestFields {
    std::string_view host;          // the peer's host, as given
    platform::SocketAddress local;  // the sending socket's local address
    std::string_view call_id;
    std::string_view tag;
    std::string_view branch;  // after the z9hG4bK cookie
};

// The request, fingerprint_request_size bytes long (longer only for very long fields).
std::string fingerprint_request(const FingerprintRequestFields& fields);
// True for an OPTIONS whose fingerprint header asks.
bool is_fingerprint_request(std::string_view message);
// The peer's answer, or nullopt when the request is not one, is over the size bound or is
// too short for the answer.
std::optional<std::string> fingerprint_answer(std::string_view request, std::string_view fingerprint);
// The fingerprint in an answer (64 lower-case hex digits), or nullopt.
std::optional<std::string> read_fingerprint_answer(std::string_view datagram);
// True for 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace wire
