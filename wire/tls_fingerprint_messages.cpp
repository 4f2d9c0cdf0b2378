/*
 * Asks for a certificate-style SHA-256 fingerprint and answers it in SIP-shaped text, with one
 * header carrying both question and reply. fingerprint_request pads the question, because
 * fingerprint_answer refuses to produce a reply longer than the request it answers.
 * read_fingerprint_answer takes the hex text out of the reply again.
 */
#include "wire/tls_fingerprint_messages.hpp"

#include "platform/sip_message.hpp"

namespace wire {
namespace {

using platform::sip::HeaderLine;
using platform::sip::header_is;

std::optional<std::string_view> fingerprint_value(std::string_view message) {
    for (const HeaderLine& h : platform::sip::header_lines(message)) {
        // The view points into the message, which has to outlive it.
        if (header_is(h, fingerprint_header)) return h.value;
    }
    return std::nullopt;
}

bool is_dialogue_header(const HeaderLine& h) {
    return header_is(h, "Via", 'v') || header_is(h, "From", 'f') || header_is(h, "To", 't') ||
           header_is(h, "Call-ID", 'i') || header_is(h, "CSeq");
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string fingerprint_request(const FingerprintRequestFields& f) {
    const std::string host(f.host);
    const std::string local = platform::host_port_text(f.local);
    std::string s = "OPTIONS sip:" + host + ":5061;transport=tls SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP " + local + ";rport;branch=z9hG4bK" + std::string(f.branch) + "\r\n";
    s += "Max-Forwards: 70\r\n";
    s += "From: <sip:test@" + host + ">;tag=" + std::string(f.tag) + "\r\n";
    s += "To: <sip:" + host + ">\r\n";
    s += "Call-ID: " + std::string(f.call_id) + "\r\n";
    s += "CSeq: 1 OPTIONS\r\n";
    s += std::string(fingerprint_header) + ": ask\r\n";
    const std::string tail = "Content-Length: 0\r\n\r\n";
    const std::string prefix = "X-Padding: ";
    // The length with an empty filler; the 2 is the CRLF that ends the padding line.
    const std::size_t bare = s.size() + prefix.size() + 2 + tail.size();
    // At least one x is written even when the headers alone reach the wanted size, and the request
    // then exceeds it.
    const std::size_t fill = fingerprint_request_size > bare ? fingerprint_request_size - bare : 1;
    s += prefix + std::string(fill, 'x') + "\r\n";
    s += tail;
    return s;
}

bool is_fingerprint_request(std::string_view message) {
    if (!message.starts_with("OPTIONS ")) return false;
    const std::optional<std::string_view> value = fingerprint_value(message);
    // The value must be exactly "ask", so an answer's "sha256=" value does not count as a
    // question.
    return value && *value == "ask";
}

std::optional<std::string> fingerprint_answer(std::string_view request, std::string_view fingerprint) {
    if (request.size() > fingerprint_request_max || !is_fingerprint_request(request)) return std::nullopt;
    std::string answer = "SIP/2.0 200 OK\r\n";
    for (const HeaderLine& h : platform::sip::header_lines(request)) {
        if (is_dialogue_header(h)) answer.append(h.line).append("\r\n");
    }
    // The fingerprint goes in as given; its form is checked only by read_fingerprint_answer.
    answer += std::string(fingerprint_header) + ": sha256=" + std::string(fingerprint) + "\r\n";
    answer += "Content-Length: 0\r\n\r\n";
    // The copied dialogue headers count too, so a request without enough padding gets no answer.
    if (answer.size() > request.size()) return std::nullopt;
    return answer;
}

std::optional<std::string> read_fingerprint_answer(std::string_view datagram) {
    if (!datagram.starts_with("SIP/2.0 200 ")) return std::nullopt;
    const std::optional<std::string_view> value = fingerprint_value(datagram);
    if (!value || !value->starts_with("sha256=")) return std::nullopt;
    // Skips the 7 characters of "sha256=".
    const std::string_view hex = value->substr(7);
    if (!is_sha256_hex(hex)) return std::nullopt;
    return std::string(hex);
}

}  // namespace wire
