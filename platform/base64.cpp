#include "platform/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::base64 {
namespace {

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = invalid;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> values = make_table();

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

struct Group {
    std::size_t next = 0;        // where the following group starts
    std::size_t symbols = 0;     // 0 to 4 symbols before any pad
    std::uint32_t bits = 0;      // the symbols' values, left-aligned in 24 bits
    std::optional<std::size_t> fault;
    bool keep_on_fault = false;  // trailing data after a padded group: its bytes still count
};

// Reads one group of four symbols (or a padded final group) starting at pos.
Group read_group(std::string_view in, std::size_t pos) {
    Group g;
    std::size_t i = pos;
    while (g.symbols < 4) {
        if (i == in.size()) {
            if (g.symbols != 0) g.fault = in.size() - g.symbols;
            break;
        }
        const char c = in[i++];
        const std::uint8_t v = values[static_cast<unsigned char>(c)];
        if (v != invalid) {
            g.bits |= static_cast<std::uint32_t>(v) << (18 - 6 * g.symbols);
            ++g.symbols;
            continue;
        }
        if (is_line_end(c)) continue;
        if (c != '=' || g.symbols < 2) {
            g.fault = i - 1;
            break;
        }
        if (g.symbols == 2) {
            // A second "=" must follow, line ends aside.
            while (i < in.size() && is_line_end(in[i])) ++i;
            if (i == in.size()) {
                g.fault = in.size();
                break;
            }
            if (in[i] != '=') {
                g.fault = i - 1;
                break;
            }
            ++i;
        }
        // A padded group ends the input; only line ends may follow.
        while (i < in.size() && is_line_end(in[i])) ++i;
        if (i < in.size()) {
            g.fault = i;
            g.keep_on_fault = true;
        }
        break;
    }
    g.next = i;
    return g;
}

}  // namespace

Decoded decode(std::string_view input) {
    Decoded out;
    out.bytes.reserve(input.size() / 4 * 3 + 3);
    std::size_t pos = 0;
    while (pos < input.size()) {
        const Group g = read_group(input, pos);
        if (!g.fault || g.keep_on_fault) {
            // n symbols carry n - 1 whole bytes.
            for (std::size_t k = 0; k + 1 < g.symbols; ++k) {
                out.bytes += static_cast<char>((g.bits >> (16 - 8 * k)) & 0xFF);
            }
        }
        if (g.fault) {
            out.error_offset = g.fault;
            break;
        }
        if (g.symbols < 4) break;
        pos = g.next;
    }
    return out;
}

std::string error_text(std::size_t offset) {
    return "illegal base64 data at input byte " + std::to_string(offset);
}

std::string encode(std::string_view bytes) {
    constexpr std::string_view symbols =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto byte = [&](std::size_t i) -> std::uint32_t {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    };
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        const std::size_t present = std::min<std::size_t>(bytes.size() - i, 3);
        // n bytes give n + 1 symbols; "=" fills the group of four.
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= present ? symbols[(bits >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

}  // namespace platform::base64
