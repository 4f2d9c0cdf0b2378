/*
 * Judges the text of a request head by its characters alone: the form of a Host value, the framing
 * of the body and stray line feeds. The character tests feed the checks of a name and of a
 * bracketed literal; valid_host_value cuts off the port and hands the rest to one of these two. No
 * state is kept between calls, so the public checks can run in any order.
 */
#include "platform/request_checks.hpp"

#include "platform/ip_text.hpp"
#include "platform/text.hpp"

namespace platform::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// An empty text passes, so a Host value without a port and one ending in a bare colon are both
// accepted.
bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// reg-name: unreserved, percent escapes and sub-delimiters; an IPv4 address is one too.
bool valid_reg_name(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // The bound is tested first so that both digits exist: in "a%4" i is 1, 1 + 2 reaches
            // the size 3, and the text is refused.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!is_unreserved(c) && !is_sub_delim(c)) return false;
    }
    return true;
}

// What stands between the brackets: an IPv6 address (no zone) or "v" HEX "." text.
bool valid_ip_literal(std::string_view s) {
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
        const std::size_t dot = s.find('.');
        // The index counts the leading "v", so "v.a" (dot at 1) has no version digit and fails,
        // while "v1.a" (dot at 2) goes on.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
        for (const char c : s.substr(1, dot - 1)) {
            if (!is_hex(c)) return false;
        }
        for (const char c : s.substr(dot + 1)) {
            if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
        }
        return true;
    }
    const auto ip = parse_ip(s);
    // An IPv4 address parses too, but must not stand in brackets.
    return ip && ip->v6;
}

}  // namespace

bool valid_host_value(std::string_view value) {
    std::string_view port;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || !valid_ip_literal(value.substr(1, close - 1))) return false;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        return all_digits(port);
    }
    // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
    // name and the port ":1", which is not all digits.
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
        port = value.substr(colon + 1);
        value = value.substr(0, colon);
    }
    return valid_reg_name(value) && all_digits(port);
}

TransferCoding request_transfer_coding(const Headers& fields) {
    bool present = false;
    int codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : fields.fields()) {
        if (!iequals(name, "Transfer-Encoding")) continue;
        present = true;
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trim(rest.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                chunked = iequals(element, "chunked");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!present) return TransferCoding::none;
    // The count runs across all the fields, so "gzip, chunked" and a repeated "chunked" both reach
    // 2 and are refused. A field with an empty value leaves it at 0 and is refused too, not taken
    // for an absent one.
    return codings == 1 && chunked ? TransferCoding::chunked : TransferCoding::refused;
}

bool has_bare_line_feed(std::string_view pending, std::size_t from) {
    for (std::size_t at = pending.find('\n', from); at != std::string_view::npos;
         at = pending.find('\n', at + 1)) {
        // Testing for 0 first keeps at - 1 in range. The look back may reach before from, so a CR
        // LF split across that offset still counts as whole.
        if (at == 0 || pending[at - 1] != '\r') return true;
    }
    return false;
}

}  // namespace platform::http
