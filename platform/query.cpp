/*
 * Looks a parameter up by cutting the raw query at each "&" and at the first "=" of a pair, and
 * decodes key and value only after that, so an escaped "%26" or "%3D" is data and not a separator.
 * value_is rests on first_value, which rests on unescape. A malformed escape in a key before the
 * match fails the whole lookup, while pairs after the match are not looked at.
 */
#include "platform/query.hpp"

namespace platform::query {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            // -1 covers both a wrong character and the end of the text, so "%4" at the end fails.
            // "%4a" gives 4 * 16 + 10 = 74, the letter J.
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                std::string shown(text.substr(i, 3));
                for (char& ch : shown) {
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
                }
                return fail("invalid escape \"" + shown + "\"");
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

Result<std::optional<std::string>> first_value(std::string_view raw_query, std::string_view name) {
    std::size_t pos = 0;
    // After the last pair pos is one past the size, which ends the loop: "a=1&b=two" has 9
    // characters, and pos goes 0, 4, 10.
    while (pos <= raw_query.size()) {
        std::size_t end = raw_query.find('&', pos);
        if (end == std::string_view::npos) end = raw_query.size();
        const std::string_view pair = raw_query.substr(pos, end - pos);
        pos = end + 1;
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        Result<std::string> key = unescape(pair.substr(0, eq));
        if (!key) return Error{key.error()};
        if (*key != name) continue;
        Result<std::string> value =
            unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return Error{value.error()};
        return std::optional<std::string>(std::move(*value));
    }
    return std::optional<std::string>();
}

bool value_is(std::string_view raw_query, std::string_view name, std::string_view want) {
    const Result<std::optional<std::string>> value = first_value(raw_query, name);
    return value && *value && **value == want;
}

}  // namespace platform::query
