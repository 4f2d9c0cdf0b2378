#include "platform/query.hpp"

namespace platform {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bad escape is kept as it stands.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> query_value(std::string_view raw_query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= raw_query.size()) {
        std::size_t amp = raw_query.find('&', pos);
        if (amp == std::string_view::npos) amp = raw_query.size();
        const std::string_view pair = raw_query.substr(pos, amp - pos);
        const std::size_t eq = pair.find('=');
        if (!pair.empty() && decode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        }
        pos = amp + 1;
    }
    return std::nullopt;
}

}  // namespace platform
