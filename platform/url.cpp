/*
 * Parses URLs and request targets into a Url, escapes and unescapes their parts, and masks
 * passwords in URL text. parse_url cuts off the fragment first, parse_request_target does not;
 * both go through parse_reference, which takes scheme, query and authority off the text in turn
 * and leaves the path. unescape decodes a piece by the rules of its Part, and should_escape holds
 * the byte table that encoding and the host checks share. The path is stored decoded, with the
 * written form beside it when default escaping would differ. Faults travel up as a reason string,
 * which failure joins to the quoted input.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/host_port.hpp"
#include "platform/quote.hpp"

namespace platform {
namespace {

// The parts of a URL that percent-coding treats differently.
enum class Part { path, user_password, host, zone, fragment };

// Plain ranges keep the answer independent of the locale, unlike std::isalnum.
bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c must have passed is_hex, since any other byte falls through to the last line and gives a
// meaningless value.
unsigned char hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

// Tells whether a byte must be percent-coded in the given part. Bytes in none of the lists are
// escaped, among them '%', the blank, control bytes and everything from 0x80 up. A host or zone
// lets its extra bytes through in the first switch; '/', '?' and '@' still come out true there by
// way of the second.
bool should_escape(unsigned char c, Part part) {
    if (is_alnum(c)) return false;
    if (part == Part::host || part == Part::zone) {
        // Sub-delimiters of a registered name, ':' of the port, the brackets of an IPv6
        // literal, and the few bytes that could never be written escaped in a host.
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
        case '?': case '@':
            switch (part) {
                // A raw '?' would begin the query. '/' is left alone as the separator, so a slash
                // written as "%2F" cannot be restored from the decoded path; raw_path covers that
                // case.
                case Part::path: return c == '?';
                // Left raw, these four could end the userinfo or split it in the wrong place when
                // the text is parsed again.
                case Part::user_password: return c == '@' || c == '/' || c == '?' || c == ':';
                case Part::fragment: return false;
                default: return true;
            }
        default:
            break;
    }
    if (part == Part::fragment) {
        switch (c) {
            case '!': case '(': case ')': case '*': return false;
            default: break;
        }
    }
    return true;
}

std::string escape_error(std::string_view escape) {
    return "invalid URL escape " + quote(escape);
}

// Percent-decodes text for the given part. On a fault, sets error to the reason and returns
// nullopt.
std::optional<std::string> unescape(std::string_view text, Part part, std::string& error) {
    // The first pass checks and the second builds, so the second can read two hex digits after
    // each '%' without testing again.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must exist: for "%4" at the start, i + 2 equals the size and the escape
            // is refused. substr clips at the end, so the message quotes just what is there.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                error = escape_error(text.substr(i, 3));
                return std::nullopt;
            }
            const std::string_view escape = text.substr(i, 3);
            // A host may escape only non-ASCII bytes, and "%25" for the percent sign that
            // begins an IPv6 zone.
            if (part == Part::host && hex_value(text[i + 1]) < 8 && escape != "%25") {
                error = escape_error(escape);
                return std::nullopt;
            }
            if (part == Part::zone) {
                // A zone may escape only what it could also hold unescaped (and the blank).
                const auto value =
                    static_cast<unsigned char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
                // "%41" passes because 'A' may stand raw in a host; "%2F" fails because '/' may
                // not.
                if (escape != "%25" && value != ' ' && should_escape(value, Part::host)) {
                    error = escape_error(escape);
                    return std::nullopt;
                }
            }
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up pass, while ASCII ones such as a blank or '/' do not. The other
        // parts have no such test here; parse_authority checks the userinfo with valid_userinfo
        // beforehand.
        if ((part == Part::host || part == Part::zone) && c < 0x80 && should_escape(c, part)) {
            error = "invalid character " + quote(text.substr(i, 1)) + " in host name";
            return std::nullopt;
        }
        ++i;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escape(std::string_view text, Part part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned value keeps the table index in range for bytes from 0x80 up: 0xC3 splits
        // into 12 and 3 and gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (should_escape(c, part)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Whether text is a form of a path that may be sent as written.
bool valid_encoded_path(std::string_view text) {
    for (const char ch : text) {
        switch (ch) {
            // These may stand raw in a path although escape would code some of them, such as '!'
            // and '['. '%' passes without a look at its digits, because escaped_path decodes the
            // text afterwards and so catches a broken escape.
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
                break;
            default:
                if (should_escape(static_cast<unsigned char>(ch), Part::path)) return false;
        }
    }
    return true;
}

bool contains_control_byte(std::string_view text) {
    for (const char ch : text) {
        // Through a signed char, bytes from 0x80 up would be negative and count as control bytes,
        // which would refuse raw UTF-8.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// '%' is accepted without its digits, which unescape checks later. '@' is accepted because
// parse_authority splits at the last one, so earlier ones stay in the userinfo.
bool valid_userinfo(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
            case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            case '%': case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// The views point into the text given to split_scheme and last no longer than it does. Without a
// scheme, rest is the whole text; when missing is set, both views are empty.
struct SchemeSplit {
    std::string_view scheme;
    std::string_view rest;
    bool missing = false;  // the text begins with ':'
};

// Splits off a leading "scheme:"; a text whose first byte cannot begin a scheme has none.
SchemeSplit split_scheme(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return {{}, text, false};
            continue;
        }
        if (c == ':') {
            if (i == 0) return {{}, {}, true};
            return {text.substr(0, i), text.substr(i + 1), false};
        }
        return {{}, text, false};
    }
    return {{}, text, false};
}

// Checks and decodes a host with its optional port and returns them still joined. Brackets are
// matched from the right, and what follows the last ']' must be empty or a valid port.
std::optional<std::string> parse_host(std::string_view host, std::string& error) {
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) {
            error = "missing ']' in host";
            return std::nullopt;
        }
        const std::string_view colon_port = host.substr(close + 1);
        if (!valid_optional_port(colon_port)) {
            error = "invalid port " + quote(colon_port) + " after host";
            return std::nullopt;
        }
        // "%25" begins a zone, which has looser escaping rules than the address.
        const std::size_t zone = host.substr(0, close).find("%25");
        // Three pieces are decoded under their own rules and joined again: "[fe80::1%25eth0]:80"
        // splits into "[fe80::1", "%25eth0" and "]:80" and becomes "[fe80::1%eth0]:80".
        if (zone != std::string_view::npos) {
            auto address = unescape(host.substr(0, zone), Part::host, error);
            if (!address) return std::nullopt;
            auto zone_text = unescape(host.substr(zone, close - zone), Part::zone, error);
            if (!zone_text) return std::nullopt;
            auto tail = unescape(host.substr(close), Part::host, error);
            if (!tail) return std::nullopt;
            return *address + *zone_text + *tail;
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view colon_port = host.substr(colon);
        if (!valid_optional_port(colon_port)) {
            error = "invalid port " + quote(colon_port) + " after host";
            return std::nullopt;
        }
    }
    return unescape(host, Part::host, error);
}

// Splits at the last '@', so "a@b@h" has userinfo "a@b" and host "h". The host is parsed first,
// and its fault is the one reported when both sides are bad. On false, url may be partly filled;
// parse_reference then discards it.
bool parse_authority(std::string_view authority, Url& url, std::string& error) {
    const std::size_t at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1),
                           error);
    if (!host) return false;
    url.host = std::move(*host);
    if (at == std::string_view::npos) return true;

    const std::string_view userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo)) {
        error = "net/url: invalid userinfo";
        return false;
    }
    // The first colon ends the username, so "u:p:q" has the password "p:q". "u:" has an empty
    // password with has_password set, which keeps it distinct from "u". Splitting before decoding
    // leaves a "%3A" inside the username.
    const std::size_t colon = userinfo.find(':');
    auto username = unescape(userinfo.substr(0, colon), Part::user_password, error);
    if (!username) return false;
    url.username = std::move(*username);
    url.has_user = true;
    if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Part::user_password, error);
        if (!password) return false;
        url.password = std::move(*password);
        url.has_password = true;
    }
    return true;
}

// Sets the decoded path, and the written form when it differs from the default escaping.
bool set_path(Url& url, std::string_view written, std::string& error) {
    auto path = unescape(written, Part::path, error);
    if (!path) return false;
    url.path = std::move(*path);
    // "/a%2Fb" decodes to "/a/b", whose default escaping is "/a/b" again. The texts differ, so the
    // written one is kept. An empty raw_path means that default escaping reproduces the input.
    if (escape(url.path, Part::path) != written) url.raw_path = std::string(written);
    return true;
}

// The common parser. A request target (via_request) has no fragment, must be absolute or
// begin with "/", and never has an authority without a scheme.
std::optional<Url> parse_reference(std::string_view text, bool via_request, std::string& error) {
    if (contains_control_byte(text)) {
        error = "net/url: invalid control character in URL";
        return std::nullopt;
    }
    if (text.empty() && via_request) {
        error = "empty url";
        return std::nullopt;
    }
    Url url;
    // Taken before the other steps, because a lone "*" has no scheme and no leading slash and
    // would be refused as a request target.
    if (text == "*") {
        url.path = "*";
        return url;
    }

    const SchemeSplit split = split_scheme(text);
    if (split.missing) {
        error = "missing protocol scheme";
        return std::nullopt;
    }
    // Schemes compare without regard to case, so the lower-case form is stored. The length stays
    // the same, which redact_password relies on.
    for (const char c : split.scheme) {
        url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view rest = split.rest;

    // The query is cut off before the authority and path are looked for, so a '/', ':' or '@' in
    // it cannot affect them. It is stored undecoded. force_query tells "/p?" from "/p", as
    // raw_query is empty for both.
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        if (question + 1 == rest.size()) {
            url.force_query = true;
        } else {
            url.raw_query = std::string(rest.substr(question + 1));
        }
        rest = rest.substr(0, question);
    }

    if (rest.empty() || rest[0] != '/') {
        // "mailto:a@b" ends here with opaque "a@b"; host and path stay empty.
        if (!url.scheme.empty()) {
            url.opaque = std::string(rest);  // a rootless path after a scheme
            return url;
        }
        if (via_request) {
            error = "invalid URI for request";
            return std::nullopt;
        }
        // A relative reference: its first segment cannot hold a colon, which would read
        // as a scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            error = "first path segment in URL cannot contain colon";
            return std::nullopt;
        }
    }

    const bool double_slash = rest.substr(0, 2) == "//";
    if (double_slash && (!url.scheme.empty() || (!via_request && rest.substr(0, 3) != "///"))) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (!parse_authority(authority, url, error)) return std::nullopt;
    }
    if (!set_path(url, rest, error)) return std::nullopt;
    return url;
}

Error failure(std::string_view value, const std::string& reason) {
    return fail("parse " + quote(value) + ": " + reason);
}

}  // namespace

std::string Url::escaped_path() const {
    // raw_path is used while it still stands for path. If a caller has changed path since parsing,
    // the decoded comparison fails and default escaping takes over.
    if (!raw_path.empty() && valid_encoded_path(raw_path)) {
        if (const auto decoded = unescape_path(raw_path); decoded && *decoded == path) {
            return raw_path;
        }
    }
    // Default escaping would turn the lone asterisk into "%2A".
    if (path == "*") return "*";
    return escape(path, Part::path);
}

std::string Url::hostname() const {
    // host keeps the port as parse_authority stored it, so it is split anew at each call and
    // follows later changes to host.
    return std::string(split_optional_port(host).host);
}

std::string Url::port() const {
    return std::string(split_optional_port(host).port);
}

Result<Url> parse_url(std::string_view text) {
    // The fragment is split off first; a fault before it names the text without it.
    const std::size_t hash = text.find('#');
    // With no '#', hash is npos and substr takes the whole text. The split is at the first '#', so
    // later ones belong to the fragment.
    const std::string_view reference = text.substr(0, hash);
    std::string error;
    auto url = parse_reference(reference, false, error);
    if (!url) return failure(reference, error);
    if (hash != std::string_view::npos) {
        auto fragment = unescape(text.substr(hash + 1), Part::fragment, error);
        if (!fragment) return failure(text, error);
        url->fragment = std::move(*fragment);
    }
    return std::move(*url);
}

// A '#' is not split off here but stays in whichever piece holds it.
Result<Url> parse_request_target(std::string_view target) {
    std::string error;
    auto url = parse_reference(target, true, error);
    if (!url) return failure(target, error);
    return std::move(*url);
}

std::optional<std::string> unescape_path(std::string_view text) {
    // The reason is dropped; for a path, nullopt can only mean a malformed escape.
    std::string error;
    return unescape(text, Part::path, error);
}

std::string escape_path(std::string_view path) {
    return escape(path, Part::path);
}

std::string redact_password(std::string_view url_text) {
    const UrlParseResult parsed = parse_url(url_text);
    if (!parsed.url || !parsed.url->has_password) return std::string(url_text);

    // A password exists only inside an authority, which follows the optional scheme and
    // "//" and ends at the first '/', '?' or '#'.
    const std::size_t start = parsed.url->scheme.empty() ? 2 : parsed.url->scheme.size() + 3;
    // find_first_of gives npos when the authority runs to the end of the text, and min turns that
    // into the length.
    const std::size_t end = std::min(url_text.find_first_of("/?#", start), url_text.size());
    const std::string_view authority = url_text.substr(start, end - start);
    // The last '@' and the first ':' are the same split points that parse_authority uses, so the
    // masked range is exactly the password it found.
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');

    std::string out(url_text.substr(0, start + colon + 1));
    out += "xxxxx";
    out += url_text.substr(start + at);
    return out;
}

}  // namespace platform
