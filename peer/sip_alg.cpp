/*
 * Rewrites a SIP message as a router's ALG would: the address and port seen go into the Via and
 * Contact headers, the address alone into the SDP o= and c= lines, and Content-Length is then
 * corrected by the change in body size. sip_alg_rewrite splits the message into lines that
 * remember their own line ends, edits them in place and joins them again, so untouched lines come
 * out byte for byte. A line that does not have the expected form is kept, not refused.
 */
#include "peer/sip_alg.hpp"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/text.hpp"

namespace testpeer {
namespace {

using platform::iequals;
using platform::trim;

struct Line {
    std::string text;  // without its line end
    // Views a string literal, so it stays valid whatever happens to the message or to text.
    std::string_view end;
};

// Takes CRLF and bare LF, even mixed in one message. A last line without a line end gets an empty
// end, and a final line end adds no extra empty line, so joining the lines gives the input back.
std::vector<Line> split_lines(std::string_view in) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t lf = in.find('\n', pos);
        if (lf == std::string_view::npos) {
            lines.push_back({std::string(in.substr(pos)), ""});
            break;
        }
        const bool crlf = lf > pos && in[lf - 1] == '\r';
        const std::size_t text_end = crlf ? lf - 1 : lf;
        lines.push_back({std::string(in.substr(pos, text_end - pos)), crlf ? "\r\n" : "\n"});
        pos = lf + 1;
    }
    return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Replaces the sent-by of each comma-separated element of a Via value:
// "SIP/2.0/UDP host:port;params".
std::string rewrite_via_value(std::string_view value, const std::string& hostport) {
    // In "SIP/2.0/UDP pc:5060;branch=x" i stops at 12 and end at 19, so "pc:5060" is replaced and
    // the parameters stay. A sent-by without a port gains one.
    std::string out;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view element = value.substr(pos, comma - pos);
        std::size_t i = 0;
        while (i < element.size() && is_blank(element[i])) ++i;
        while (i < element.size() && !is_blank(element[i])) ++i;  // the protocol
        while (i < element.size() && is_blank(element[i])) ++i;
        std::size_t end = i;
        while (end < element.size() && element[end] != ';' && !is_blank(element[end])) ++end;
        if (end > i) {
            out.append(element.substr(0, i)).append(hostport).append(element.substr(end));
        } else {
            // An element with nothing after the protocol has no sent-by to replace and is copied
            // as it is.
            out.append(element);
        }
        if (comma == value.size()) break;
        out += ',';
        pos = comma + 1;
    }
    return out;
}

// Replaces the host and port of every sip: or sips: URI in a Contact value.
std::string rewrite_contact_value(std::string_view value, const std::string& hostport) {
    // Each round copies up to the next URI's host, writes hostport and goes on behind the old
    // host, so a list of contacts is done in one pass. A value without a URI, such as "*", comes
    // out unchanged.
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t scheme = std::string_view::npos;
        std::size_t scheme_len = 0;
        for (std::size_t i = pos; i + 4 <= value.size(); ++i) {
            if (value[i] == '"') {  // a display name: passed over whole
                for (++i; i < value.size() && value[i] != '"'; ++i) {
                    // An escaped quote does not end the name. Passing over the name keeps a "sip:"
                    // inside it from being taken for a URI.
                    if (value[i] == '\\') ++i;
                }
                continue;
            }
            if (iequals(value.substr(i, 4), "sip:")) {
                scheme = i, scheme_len = 4;
                break;
            }
            if (i + 5 <= value.size() && iequals(value.substr(i, 5), "sips:")) {
                scheme = i, scheme_len = 5;
                break;
            }
        }
        if (scheme == std::string_view::npos) break;
        std::size_t host = scheme + scheme_len;
        std::size_t end = host;
        // A colon does not end the host, so the old port is replaced along with it.
        auto ends_host = [](char c) {
            return c == ';' || c == '>' || c == '?' || c == ',' || is_blank(c);
        };
        while (end < value.size() && !ends_host(value[end])) ++end;
        // user@host: the host begins after the last "@" of the URI's address part.
        if (std::size_t at = value.substr(host, end - host).rfind('@');
            at != std::string_view::npos) {
            // For "sip:bob@pc:5060" host moves from 4 to 8, which keeps "bob@"; without an "@" it
            // stays right behind the scheme.
            host += at + 1;
        }
        out.append(value.substr(pos, host - pos)).append(hostport);
        pos = end;
    }
    out.append(value.substr(pos));
    return out;
}

// "o=user id version IN IP4 addr" and "c=IN IP4 addr[/ttl]": the last two fields replaced.
std::string rewrite_sdp_address(std::string_view line, std::size_t fields_before,
                                const platform::IpAddress& ip) {
    // fields_before counts the fields ahead of the network type: 3 for o= (user, id, version) and
    // 0 for c=.
    std::vector<std::string_view> fields;
    std::size_t pos = 2;
    while (pos <= line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) space = line.size();
        fields.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    // The network type, address type and address must follow, so o= needs 6 fields and c= needs 3.
    // A doubled space makes an empty field, which changes the number and leaves the line alone.
    if (fields.size() != fields_before + 3) return std::string(line);
    std::string out(line.substr(0, 2));
    // Runs to fields_before inclusive, so that the network type is copied too.
    for (std::size_t i = 0; i <= fields_before; ++i) out.append(fields[i]).append(" ");
    // The type follows the new address, so an IP4 line can become an IP6 one.
    out.append(ip.is_v4_like() ? "IP4 " : "IP6 ");
    std::string_view old_address = fields.back();
    std::size_t slash = old_address.find('/');
    out.append(platform::ip_text(ip));
    if (slash != std::string_view::npos) out.append(old_address.substr(slash));
    return out;
}

std::optional<long long> parse_count(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Line ends are included, because Content-Length counts them as part of the body.
std::size_t total_size(const std::vector<Line>& lines, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].text.size() + lines[i].end.size();
    return n;
}

}  // namespace

std::string sip_alg_rewrite(std::string_view message, const platform::SocketAddress& seen) {
    const std::string hostport = platform::host_port_text(seen);
    std::vector<Line> lines = split_lines(message);

    // Stays past the last line when there is no blank line; the body is then empty and the steps
    // on it do nothing.
    std::size_t body = lines.size();
    std::optional<std::size_t> content_length_line;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& text = lines[i].text;
        if (text.empty()) {
            body = i + 1;
            break;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = trim(std::string_view(text).substr(0, colon));
        // A view into text itself. The rewrites below build a complete new string before it is
        // assigned to text, so the view is not read after its storage changes.
        const std::string_view value = std::string_view(text).substr(colon + 1);
        if (iequals(name, "Via") || iequals(name, "v")) {
            text = text.substr(0, colon + 1) + rewrite_via_value(value, hostport);
        } else if (iequals(name, "Contact") || iequals(name, "m")) {
            text = text.substr(0, colon + 1) + rewrite_contact_value(value, hostport);
        } else if (iequals(name, "Content-Length") || iequals(name, "l")) {
            // If the header is repeated, the last one is the one corrected.
            content_length_line = i;
        }
    }

    const std::size_t old_body_size = total_size(lines, body);
    for (std::size_t i = body; i < lines.size(); ++i) {
        std::string& text = lines[i].text;
        if (text.starts_with("o=")) text = rewrite_sdp_address(text, 3, seen.ip);
        if (text.starts_with("c=")) text = rewrite_sdp_address(text, 0, seen.ip);
    }
    const std::size_t new_body_size = total_size(lines, body);

    if (content_length_line && new_body_size != old_body_size) {
        std::string& text = lines[*content_length_line].text;
        const std::size_t colon = text.find(':');
        const std::string_view value = std::string_view(text).substr(colon + 1);
        if (auto count = parse_count(trim(value))) {
            // Shifts the stated length instead of writing the measured one: 150 becomes 154 when
            // the body grows from 142 to 146 bytes, so a length that was off before stays off by
            // as much.
            const long long adjusted = *count + static_cast<long long>(new_body_size) -
                                       static_cast<long long>(old_body_size);
            // A stated length smaller than the shrinkage would turn negative; the header is then
            // left as it was.
            if (adjusted >= 0) {
                // Finds a character for sure, since parse_count has just read a number from value.
                // The blanks before the number are kept.
                const std::size_t lead = value.find_first_not_of(" \t");
                text = text.substr(0, colon + 1 + lead) + std::to_string(adjusted);
            }
        }
    }

    std::string out;
    out.reserve(message.size() + 64);
    for (const Line& line : lines) out.append(line.text).append(line.end);
    return out;
}

}  // namespace testpeer
