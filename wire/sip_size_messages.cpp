/*
 * Writes and parses the text datagrams of a message size test, in which a marker header says what
 * each one is. size_request builds a request padded to a wanted length; the receiving side
 * recognises it with is_size_request and replies through size_ack or size_answer, and
 * read_size_reply checks what comes back. Requests and downloads both get their body from
 * padded(), which settles Content-Length and padding together. The marker is written by
 * size_field_text and read by parse_size_field, so a change to one needs the other. Nothing is
 * kept between calls.
 */
#include "wire/sip_size_messages.hpp"

#include <charconv>

#include "platform/sha256.hpp"
#include "platform/sip_message.hpp"

namespace wire {
namespace {

using platform::sip::header_is;
using platform::sip::HeaderLine;

constexpr std::size_t digest_length = 16;

const char* kind_name(SizeKind kind) {
    switch (kind) {
        case SizeKind::up: return "up";
        case SizeKind::credit: return "credit";
        case SizeKind::down: return "down";
        case SizeKind::ack: return "ack";
        case SizeKind::answer: return "answer";
    }
    return "up";
}

// Searches through kind_name, so the spelling of a kind lives in one place; a new kind has to be
// added to this list as well.
std::optional<SizeKind> kind_of(std::string_view name) {
    for (SizeKind k : {SizeKind::up, SizeKind::credit, SizeKind::down, SizeKind::ack, SizeKind::answer}) {
        if (name == kind_name(k)) return k;
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    // Ten characters hold any 32-bit value. "4294967296" passes this test but overflows
    // std::uint32_t, which from_chars reports through ec.
    if (text.empty() || text.size() > 10) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "7x" is refused rather than read as 7.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != digest_length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string digits(std::size_t n) { return std::to_string(n); }

// head + "Content-Length: " + L + CRLF CRLF + padding(L), exactly total bytes where it can be;
// at a change in the count of digits the length is written with a leading zero.
std::string padded(std::string_view head, std::size_t total) {
    constexpr std::string_view label = "Content-Length: ";
    // The 4 is the CRLF CRLF after the length.
    const std::size_t fixed = head.size() + label.size() + 4;
    // The digits of the length take room from the body they count, so widths are tried upwards
    // until one holds its own body. With fixed = 90 and total = 192, width 1 leaves 101 and width
    // 2 leaves 100, both too long to write; width 3 leaves 99, written "099".
    for (std::size_t width = 1; width <= 6; ++width) {
        // Keeps the subtraction below from wrapping. The fallback after the loop is then longer
        // than total, which size_answer detects by comparing lengths.
        if (fixed + width > total) break;
        const std::size_t body = total - fixed - width;
        std::string text = digits(body);
        if (text.size() > width) continue;
        text.insert(0, width - text.size(), '0');
        return std::string(head) + std::string(label) + text + "\r\n\r\n" + size_padding(body);
    }
    return std::string(head) + std::string(label) + "0\r\n\r\n";
}

bool is_dialogue_header(const HeaderLine& h) {
    return header_is(h, "Via", 'v') || header_is(h, "From", 'f') || header_is(h, "To", 't') ||
           header_is(h, "Call-ID", 'i') || header_is(h, "CSeq");
}

// The answer's head up to its marker: the status line and the request's dialogue headers.
std::string answer_head(std::string_view request) {
    std::string head = "SIP/2.0 200 OK\r\n";
    // Lines are copied as they came and in their order, so several Via headers all survive.
    for (const HeaderLine& h : platform::sip::header_lines(request)) {
        if (is_dialogue_header(h)) head.append(h.line).append("\r\n");
    }
    return head;
}

std::string marker_line(const SizeField& field) {
    return std::string(size_test_header) + ": " + size_field_text(field) + "\r\n";
}

}  // namespace

SizeField size_field(SizeKind kind, std::uint32_t seq, std::size_t size, bool dont_fragment) {
    SizeField f;
    f.kind = kind;
    f.seq = seq;
    f.size = size;
    f.dont_fragment = dont_fragment;
    return f;
}

std::string size_field_text(const SizeField& f) {
    std::string text = kind_name(f.kind);
    text += " seq=" + std::to_string(f.seq);
    // Members that do not belong to the kind are left out silently, whatever they hold.
    if (f.kind != SizeKind::up && f.kind != SizeKind::credit) text += " size=" + std::to_string(f.size);
    if (f.kind == SizeKind::down && f.dont_fragment) text += " df";
    if (f.kind == SizeKind::ack || f.kind == SizeKind::answer) text += " digest=" + f.digest;
    return text;
}

// Splits at blanks and tolerates several in a row. The kind must come first; the other tokens may
// stand in any order, unknown ones are skipped, and of a repeated key the last one counts.
std::optional<SizeField> parse_size_field(std::string_view value) {
    SizeField f;
    bool seq = false;
    bool size = false;
    bool first = true;
    while (!value.empty()) {
        const std::size_t blank = value.find(' ');
        const std::string_view token = value.substr(0, blank);
        value = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
        if (token.empty()) continue;
        if (first) {
            const std::optional<SizeKind> kind = kind_of(token);
            if (!kind) return std::nullopt;
            f.kind = *kind;
            first = false;
            continue;
        }
        const std::size_t eq = token.find('=');
        const std::string_view key = token.substr(0, eq);
        const std::string_view v = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
        if (key == "seq") {
            const auto n = number<std::uint32_t>(v);
            if (!n) return std::nullopt;
            f.seq = *n;
            seq = true;
        } else if (key == "size") {
            const auto n = number<std::size_t>(v);
            // The limit applies before the kind is considered, so "up seq=1 size=9000" is refused
            // although an up field keeps no size.
            if (!n || *n > size_test_max) return std::nullopt;
            f.size = *n;
            size = true;
        } else if (key == "digest") {
            if (!is_hex_digest(v)) return std::nullopt;
            f.digest = std::string(v);
        } else if (token == "df") {
            f.dont_fragment = true;
        }
    }
    // first is still set when the value was empty or only blanks.
    if (first || !seq) return std::nullopt;
    const bool sized = f.kind == SizeKind::down || f.kind == SizeKind::ack || f.kind == SizeKind::answer;
    if (sized && !size) return std::nullopt;
    if ((f.kind == SizeKind::ack || f.kind == SizeKind::answer) && f.digest.empty()) return std::nullopt;
    // Members foreign to the kind go back to their defaults, so that the defaulted operator==
    // compares only what the kind means.
    if (f.kind != SizeKind::down) f.dont_fragment = false;
    if (f.kind != SizeKind::ack && f.kind != SizeKind::answer) f.digest.clear();
    if (!sized) f.size = 0;
    return f;
}

std::optional<SizeField> size_field_of(std::string_view message) {
    for (const HeaderLine& h : platform::sip::header_lines(message)) {
        // The first marker decides: if it is unreadable, a later one is not tried.
        if (header_is(h, size_test_header)) return parse_size_field(h.value);
    }
    return std::nullopt;
}

std::string size_digest(std::string_view bytes) {
    // Each byte gives two hex digits, hence half of digest_length.
    return platform::hex_prefix(platform::sha256(bytes), digest_length / 2);
}

std::string size_padding(std::size_t length) {
    static constexpr std::string_view line =
        "size test padding 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
    std::string out;
    out.reserve(length);
    while (out.size() + line.size() <= length) out += line;
    // Fills the rest with the start of the line, so the text may end anywhere in it: 200 bytes are
    // two lines of 84 and 32 bytes more.
    out.append(line.substr(0, length - out.size()));
    return out;
}

std::string size_request(const SizeRequestFields& f) {
    const std::string ip = platform::ip_text(f.local.ip);
    // An IPv6 address needs brackets, or its colons would run into the port's.
    const std::string via_host = f.local.ip.v6 ? "[" + ip + "]" : ip;
    std::string head = "OPTIONS sip:size@" + std::string(f.host) + " SIP/2.0\r\n";
    head += "Via: SIP/2.0/UDP " + via_host + ":" + std::to_string(f.local.port) + ";branch=z9hG4bK" +
            std::string(f.branch) + ";rport\r\n";
    head += "Max-Forwards: 70\r\n";
    head += "From: <sip:testtool@" + std::string(f.host) + ">;tag=" + std::string(f.tag) + "\r\n";
    head += "To: <sip:size@" + std::string(f.host) + ">\r\n";
    head += "Call-ID: " + std::string(f.call_id) + "\r\n";
    // The sequence number is shifted by one: seq 0 goes out as CSeq 1.
    head += "CSeq: " + std::to_string(f.field.seq + 1) + " OPTIONS\r\n";
    head += marker_line(f.field);
    head += "Content-Type: text/plain\r\n";
    return padded(head, f.total);
}

bool is_size_request(std::string_view message) {
    if (!message.starts_with("OPTIONS ")) return false;
    const std::optional<SizeField> field = size_field_of(message);
    // An OPTIONS message marked ack or answer is not a request of the test.
    return field && (field->kind == SizeKind::up || field->kind == SizeKind::credit ||
                     field->kind == SizeKind::down);
}

std::string size_ack(std::string_view request, std::uint32_t seq) {
    SizeField ack = size_field(SizeKind::ack, seq, request.size());
    // Covers the whole request, headers included, whereas an answer's digest covers its body
    // alone, since a digest cannot cover the header it is written in.
    ack.digest = size_digest(request);
    return answer_head(request) + marker_line(ack) + "Content-Length: 0\r\n\r\n";
}

std::optional<std::string> size_answer(std::string_view request, std::uint32_t seq,
                                       std::size_t size) {
    if (size < size_test_min_answer || size > size_test_max) return std::nullopt;
    SizeField field = size_field(SizeKind::answer, seq, size);
    // Stands in for the digest at its full length, so that the draft has the final layout.
    field.digest = std::string(digest_length, '0');
    const std::string start = answer_head(request);
    // The digest has a fixed length, so the body's length is known before its digest.
    const std::string draft = padded(start + marker_line(field) + "Content-Type: text/plain\r\n", size);
    // Differs when the copied dialogue headers leave no room for the head within size.
    if (draft.size() != size) return std::nullopt;
    const std::optional<std::size_t> body = platform::sip::body_offset(draft);
    if (!body) return std::nullopt;
    field.digest = size_digest(std::string_view(draft).substr(*body));
    // The head is as long as in the draft, so padded() picks the same body and the digest just
    // taken fits it.
    return padded(start + marker_line(field) + "Content-Type: text/plain\r\n", size);
}

std::optional<SizeReply> read_size_reply(std::string_view datagram) {
    if (!datagram.starts_with("SIP/2.0 ")) return std::nullopt;
    std::optional<SizeField> field = size_field_of(datagram);
    if (!field || (field->kind != SizeKind::ack && field->kind != SizeKind::answer)) return std::nullopt;
    // An ack describes a request this function does not have, so comparing its size and digest
    // with what was sent is left to the caller.
    SizeReply reply{*field, true};
    if (field->kind == SizeKind::answer) {
        const std::optional<std::size_t> body = platform::sip::body_offset(datagram);
        // A damaged answer is still returned, with intact false, so the caller can tell it from an
        // unrelated datagram.
        reply.intact = body && datagram.size() == field->size &&
                       size_digest(datagram.substr(*body)) == field->digest;
    }
    return reply;
}

}  // namespace wire
