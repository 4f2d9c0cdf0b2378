/*
 * Appends JSON strings, numbers, literals and object keys to a string the caller owns, keeping
 * what it already holds. Commas, braces and brackets are left to the caller, as is the value that
 * must follow append_key. append_string runs non-ASCII bytes through utf8_sequence_length, so the
 * text it adds is valid UTF-8 whatever the input.
 */
#include "platform/json.hpp"

#include <charconv>
#include <cmath>

namespace platform::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
    out += "\\u";
    out += hex_digits[(code >> 12) & 0xF];
    out += hex_digits[(code >> 8) & 0xF];
    out += hex_digits[(code >> 4) & 0xF];
    out += hex_digits[code & 0xF];
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of a code point from U+0080 up that starts at
// the front of s, or 0 when none starts there (stray continuation byte, cut-off sequence,
// overlong form, encoded surrogate, value above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    std::size_t need = 0;
    // Bounds for the second byte, narrowed below for four lead bytes: E0 80 80 fails because 80 is
    // under A0. Later bytes need only be continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // C0 and C1 end up here as well, since they could only start overlong forms of ASCII.
        return 0;
    }
    // Has to precede at(1), which does no bounds check.
    if (s.size() < need) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < need; ++i) {
        if (!is_continuation(at(i))) return 0;
    }
    return need;
}

}  // namespace

void append_string(std::string& out, std::string_view bytes) {
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                // Escaped so that the string cannot form a tag or an entity when the JSON is
                // placed inside HTML.
                case '<':
                case '>':
                case '&': append_unicode_escape(out, c); break;
                default:
                    if (c < 0x20) {
                        append_unicode_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(bytes.substr(i));
        if (n == 0) {
            // Skips one byte only, so a valid character right after a bad byte survives. A cut-off
            // E2 82 at the end gives two replacement characters.
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(bytes[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(bytes[i + 2]);
            if (third == 0xA8 || third == 0xA9) {
                append_unicode_escape(out, third == 0xA8 ? 0x2028u : 0x2029u);
                i += n;
                continue;
            }
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    out += '"';
}

void append_int(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_decimal(std::string& out, double value, int decimals) {
    if (!std::isfinite(value)) {
        append_null(out);
        return;
    }
    char buf[64];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // Fixed notation writes out every digit, so a finite value such as 1e70 does not fit in buf
    // and becomes null.
    if (result.ec != std::errc()) {
        append_null(out);
        return;
    }
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    // Zeros are cut only behind a decimal point: 2.50 becomes 2.5 and 2.00 becomes 2, while 100
    // printed with no decimals stays 100.
    if (text.find('.') != std::string_view::npos) {
        while (text.back() == '0') text.remove_suffix(1);
        if (text.back() == '.') text.remove_suffix(1);
    }
    // A small negative value can round to zero: -0.001 with two decimals prints as -0.00 and is
    // trimmed to -0.
    if (text == "-0") text = "0";
    out += text;
}

void append_null(std::string& out) { out += "null"; }

void append_key(std::string& out, std::string_view name) {
    append_string(out, name);
    out += ':';
}

}  // namespace platform::json
