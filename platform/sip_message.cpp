/*
 * Finds the parts of a SIP message without copying: the returned header lines are views into the
 * caller's text and are valid only as long as it is. body_offset locates the empty line,
 * header_lines uses it to stay within the head, and message_length combines both with header_is to
 * find where a message on a stream ends.
 */
#include "platform/sip_message.hpp"

#include <cctype>
#include <charconv>

namespace platform::sip {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char may hold, hence the
        // casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::size_t> body_offset(std::string_view message) {
    std::size_t pos = 0;
    while (pos < message.size()) {
        const std::size_t lf = message.find('\n', pos);
        if (lf == std::string_view::npos) return std::nullopt;
        const std::size_t next = lf + 1;
        // The empty line counts only after another line's end, so a line break at the very start
        // is not taken for it. In "A\r\n\r\nB" the first line feed is at 2, next is 3, and the
        // result is 5, the index of B.
        if (next < message.size() && message[next] == '\n') return next + 1;
        if (next + 1 < message.size() && message[next] == '\r' && message[next + 1] == '\n') {
            return next + 2;
        }
        pos = next;
    }
    return std::nullopt;
}

std::vector<HeaderLine> header_lines(std::string_view message) {
    const std::size_t end = body_offset(message).value_or(message.size());
    std::string_view head = message.substr(0, end);
    std::vector<HeaderLine> out;
    // The start line is skipped unread, since the colon of a "sip:" address in it would make it
    // look like a header.
    std::size_t pos = head.find('\n');
    if (pos == std::string_view::npos) return out;
    ++pos;
    while (pos < head.size()) {
        std::size_t lf = head.find('\n', pos);
        if (lf == std::string_view::npos) lf = head.size();
        std::string_view line = head.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = lf + 1;
        // Only the first colon separates, so a value may contain further colons.
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        out.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1)), line});
    }
    return out;
}

bool header_is(const HeaderLine& header, std::string_view long_name, char compact) {
    if (iequals(header.name, long_name)) return true;
    return compact != 0 && header.name.size() == 1 &&
           std::tolower(static_cast<unsigned char>(header.name[0])) ==
               std::tolower(static_cast<unsigned char>(compact));
}

std::optional<std::size_t> message_length(std::string_view stream) {
    const std::optional<std::size_t> body = body_offset(stream);
    if (!body) return std::nullopt;
    std::size_t content_length = 0;
    for (const HeaderLine& h : header_lines(stream.substr(0, *body))) {
        if (!header_is(h, "Content-Length", 'l')) continue;
        const auto [end, ec] =
            std::from_chars(h.value.data(), h.value.data() + h.value.size(), content_length);
        // The number must fill the whole value: "12x", an empty value and one too large for size_t
        // all give nullopt.
        if (ec != std::errc() || end != h.value.data() + h.value.size()) return std::nullopt;
        break;
    }
    // Subtracting cannot wrap, because the body starts within the stream, whereas adding a huge
    // Content-Length first could. With the body at 50, a length of 10 and 55 bytes present, 5 < 10
    // asks for more.
    if (stream.size() - *body < content_length) return std::nullopt;
    return *body + content_length;
}

}  // namespace platform::sip
