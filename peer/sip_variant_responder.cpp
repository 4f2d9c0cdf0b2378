/*
 * Builds the 480 answer to a SIP request. sip_variant_answer turns away what is_request does not
 * accept, copies the chosen headers in the order they came, and encodes the text that unpadded
 * returns as the body. Its lambda puts the parts together with a fresh Content-Length each time,
 * so the body can be cut and the answer rebuilt to fit the limit.
 */
#include "peer/sip_variant_responder.hpp"

#include "platform/base64.hpp"
#include "platform/sip_message.hpp"

namespace testpeer {
namespace {

using platform::sip::header_is;
using platform::sip::HeaderLine;

constexpr std::string_view status_line = "SIP/2.0 480 Temporarily Unavailable\r\n";
constexpr std::string_view truncated_warning = "Warning: 399 testpeer \"copy truncated\"\r\n";

bool copied(const HeaderLine& h) {
    return header_is(h, "Via", 'v') || header_is(h, "From", 'f') || header_is(h, "To", 't') ||
           header_is(h, "Call-ID", 'i') || header_is(h, "CSeq");
}

// The request without its padding line.
std::string unpadded(std::string_view message) {
    for (const HeaderLine& h : platform::sip::header_lines(message)) {
        if (!header_is(h, padding_header)) continue;
        // The header line is a view into message, so the pointer difference is its offset.
        const std::size_t begin = static_cast<std::size_t>(h.line.data() - message.data());
        std::size_t end = begin + h.line.size();
        // The line's own end goes too, CR LF or bare LF, so no empty line is left to end the head
        // early.
        if (end < message.size() && message[end] == '\r') ++end;
        if (end < message.size() && message[end] == '\n') ++end;
        return std::string(message.substr(0, begin)) + std::string(message.substr(end));
    }
    return std::string(message);
}

bool is_request(std::string_view message) {
    const std::size_t line_end = message.find('\n');
    const std::string_view first = message.substr(0, line_end);
    // "OPTIONS sip:a SIP/2.0" passes; a response such as "SIP/2.0 200 OK" does not.
    return first.find(" SIP/2.0") != std::string_view::npos && first.substr(0, 8) != "SIP/2.0 ";
}

}  // namespace

bool is_padded(std::string_view message) {
    for (const HeaderLine& h : platform::sip::header_lines(message)) {
        if (header_is(h, padding_header)) return true;
    }
    return false;
}

std::optional<std::string> sip_variant_answer(std::string_view request, std::size_t limit) {
    if (!is_request(request)) return std::nullopt;
    std::string head(status_line);
    for (const HeaderLine& h : platform::sip::header_lines(request)) {
        if (copied(h)) head.append(h.line).append("\r\n");
    }
    head += "Content-Type: text/plain\r\n";
    std::string copy = platform::base64::encode(unpadded(request));

    auto answer = [&](std::string_view warning) {
        return head + std::string(warning) + "Content-Length: " + std::to_string(copy.size()) +
               "\r\n\r\n" + copy;
    };
    std::string whole = answer("");
    if (limit == 0 || whole.size() <= limit) return whole;

    // Cut the copy to whole groups of four symbols until the answer fits.
    const std::size_t fixed = answer(truncated_warning).size() - copy.size();
    if (fixed > limit) return std::nullopt;
    // The copy is longer than this room, as the answer was too long even without the warning, so
    // the resize only shortens it. A room of 103 gives 100 symbols, which decode to 75 whole
    // bytes.
    std::size_t room = limit - fixed;
    // The Content-Length digits may shrink with the copy; fit for the longer form.
    copy.resize(room / 4 * 4);
    std::string cut = answer(truncated_warning);
    while (cut.size() > limit && copy.size() >= 4) {
        copy.resize(copy.size() - 4);
        cut = answer(truncated_warning);
    }
    return cut.size() <= limit ? std::optional<std::string>(cut) : std::nullopt;
}

}  // namespace testpeer
