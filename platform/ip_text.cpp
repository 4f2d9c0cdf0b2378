/*
 * Converts IP addresses between bytes and text, and into map keys. Parsing picks the family by the
 * presence of a colon and hands the text to parse_v4 or parse_v6; parse_v6 calls parse_v4 in turn
 * for a dotted tail. Printing goes by the bytes and not by v6 alone, so an IPv4-mapped address
 * comes out dotted and, parsed again, becomes a plain IPv4 address with a different key. The
 * functions share no state, and refused text comes back as false or nullopt.
 */
#include "platform/ip_text.hpp"

#include <algorithm>

namespace platform {
namespace {

std::string dotted(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c) + '.' +
           std::to_string(d);
}

void append_hex(std::string& out, unsigned value) {
    constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (value >> shift) & 0xF;
        // Leading zeros are skipped, but the last nibble is written regardless, so 0 gives "0" and
        // 0x0db8 gives "db8".
        if (nibble != 0 || started || shift == 0) {
            out += digits[nibble];
            started = true;
        }
    }
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

bool IpAddress::is_unspecified() const {
    const auto end = bytes.begin() + (v6 ? 16 : 4);
    return std::all_of(bytes.begin(), end, [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_v4_like() const {
    if (!v6) return true;
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           bytes[10] == 0xFF && bytes[11] == 0xFF;
}

std::string ip_text(const IpAddress& ip) {
    if (!ip.v6) return dotted(ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    if (ip.is_v4_like()) return dotted(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1];

    // The first longest run of at least two zero groups.
    int best_start = -1;
    // Starting at 1 keeps a lone zero group from being shortened, and the strict comparison below
    // lets the first of equally long runs win.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No colon directly after the run, since "::" already ends in one. Groups 2001 db8 0 0 1 0
        // 0 1 give best_start 2 and best_len 2, so group 4 follows at once: 2001:db8::1:0:0:1.
        if (i > 0 && i != best_start + best_len) out += ':';
        append_hex(out, groups[i]);
    }
    return out;
}

std::string address_text(const SocketAddress& addr) {
    return ip_text(addr.ip) + ':' + std::to_string(addr.port);
}

std::string host_port_text(const SocketAddress& addr) {
    const std::string host = ip_text(addr.ip);
    // Tests the text and not v6, because an IPv4-mapped address prints without colons and so takes
    // no brackets.
    if (host.find(':') != std::string::npos) return '[' + host + "]:" + std::to_string(addr.port);
    return host + ':' + std::to_string(addr.port);
}

}  // namespace platform

namespace platform {
namespace {

// Dotted decimal into out[0..3].
bool parse_v4(std::string_view text, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads four digits at most, so value cannot overflow and a part that is too long still
        // fails the check below.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (digits > 1 && text[0] == '0') return false;
        // Parts are stored as they are read, so a refused text can leave out partly filled;
        // parse_ip drops the address then.
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_v6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    std::size_t filled = 0;  // bytes written
    int gap = -1;            // byte index where "::" stands
    if (text.substr(0, 2) == "::") {
        gap = 0;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        if (filled == 16) return false;
        // A dotted IPv4 tail fills the last four bytes.
        const std::size_t end = text.find(':');
        // A dotted part counts as the tail only once no colon is left, so it has to stand last.
        if (end == std::string_view::npos && text.find('.') != std::string_view::npos) {
            if (filled > 12) return false;
            if (!parse_v4(text, out.data() + filled)) return false;
            filled += 4;
            text = {};
            break;
        }
        unsigned group = 0;
        std::size_t digits = 0;
        while (digits < text.size() && hex_digit(text[digits]) >= 0) {
            if (digits == 4) return false;
            group = group << 4 | static_cast<unsigned>(hex_digit(text[digits]));
            ++digits;
        }
        if (digits == 0) return false;
        out[filled++] = static_cast<std::uint8_t>(group >> 8);
        out[filled++] = static_cast<std::uint8_t>(group & 0xFF);
        text.remove_prefix(digits);
        if (text.empty()) break;
        // A single colon must have something after it: "1:" fails here, while "1::" goes on and
        // sets gap to 2.
        if (text[0] != ':' || text.size() == 1) return false;
        text.remove_prefix(1);
        if (text[0] == ':') {
            if (gap >= 0) return false;
            gap = static_cast<int>(filled);
            text.remove_prefix(1);
        }
    }
    if (gap < 0) return filled == 16;
    if (filled == 16) return false;  // "::" must stand for at least one group
    const std::size_t shift = 16 - filled;
    // Moves the bytes behind the gap to the end, last one first because source and target can
    // overlap. For "1::2", filled is 4, gap 2 and shift 12: bytes 2 and 3 go to 14 and 15, and the
    // next loop clears 2 to 13, where the old copies still stand.
    for (std::size_t i = filled; i-- > static_cast<std::size_t>(gap);) out[i + shift] = out[i];
    for (std::size_t i = static_cast<std::size_t>(gap); i < static_cast<std::size_t>(gap) + shift;
         ++i) {
        out[i] = 0;
    }
    return true;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    IpAddress ip;
    if (text.find(':') == std::string_view::npos) {
        if (!parse_v4(text, ip.bytes.data())) return std::nullopt;
        return ip;
    }
    ip.v6 = true;
    if (!parse_v6(text, ip.bytes)) return std::nullopt;
    return ip;
}

std::optional<IpAddress> parse_ip_allow_brackets(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        return parse_ip(text.substr(1, text.size() - 2));
    }
    return parse_ip(text);
}

// All 16 bytes enter the key, so equal IPv4 addresses need equal unused bytes too; parse_ip and
// v4_of leave those zero.
IpKey ip_key(const IpAddress& ip) {
    IpKey key{};
    key[0] = ip.v6 ? 6 : 4;
    std::copy(ip.bytes.begin(), ip.bytes.end(), key.begin() + 1);
    return key;
}

}  // namespace platform
