#pragma once
// Text forms of IP addresses and of address-port pairs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes

    static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    bool is_unspecified() const;
    // An IPv4 address, or an IPv6 address of the form ::ffff:a.b.c.d.
    bool is_v4_like() const;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
};

// IPv4 and IPv4-mapped IPv6 in dotted decimal; other IPv6 in the form of RFC 5952 (lower-case
// hexadecimal without leading zeros, the first longest run of two or more zero groups as "::").
std::string ip_text(const IpAddress& ip);

// ip_text, ":" and the port, with no brackets even for IPv6.
std::string address_text(const SocketAddress& addr);

// host:port with an IPv6 host in square brackets, as in log lines.
std::string host_port_text(const SocketAddress& addr);

// An address in text form: IPv4 dotted decimal (four parts, no leading zeros) or IPv6 (hex
// groups, one "::" at most, an optional dotted IPv4 tail; no brackets, no zone). nullopt for
// anything else, host names included.
std::optional<IpAddress> parse_ip(std::string_view text);

// parse_ip, also with the address in square brackets (as an option value may give it).
std::optional<IpAddress> parse_ip_allow_brackets(std::string_view text);

// The address as a fixed-size key for maps: a family byte (4 or 6), then the 16 bytes.
using IpKey = std::array<std::uint8_t, 17>;
IpKey ip_key(const IpAddress& ip);

}  // namespace platform
