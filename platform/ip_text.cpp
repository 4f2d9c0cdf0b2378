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
    if (host.find(':') != std::string::npos) return '[' + host + "]:" + std::to_string(addr.port);
    return host + ':' + std::to_string(addr.port);
}

}  // namespace platform
