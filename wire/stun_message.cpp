/*
 * Turns a Message into STUN wire bytes and back. encode writes the attributes into a body first,
 * because the header in front carries their length, and adds the fingerprint last over everything
 * before it. decode checks the header, then walks the attributes one by one and gives up at the
 * first that breaks a rule. Both directions share the rounding in padded() and the address mask in
 * xor_pad, so these must stay the same for the two to agree. encoded_size repeats the arithmetic
 * of encode without building anything.
 */
#include "wire/stun_message.hpp"

#include <algorithm>

namespace testtool::stun {
namespace {

constexpr std::uint32_t fingerprint_xor = 0x5354554E;
constexpr std::size_t max_software = 763;

// Rounds up to a multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::uint16_t get16(std::string_view in, std::size_t at) {
    // The casts to an unsigned byte come first because char may be signed, and a byte such as 0xA4
    // would spread its sign over the upper bits. The caller makes sure that both bytes exist.
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[at]) << 8) |
                                      static_cast<std::uint8_t>(in[at + 1]));
}

std::uint32_t get32(std::string_view in, std::size_t at) {
    return (static_cast<std::uint32_t>(get16(in, at)) << 16) | get16(in, at + 2);
}

// The bytes an address is xor-ed with: the magic cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_pad(const TransactionId& id) {
    std::array<std::uint8_t, 16> pad{};
    // Most significant byte first: 0x21, 0x12, 0xA4, 0x42.
    for (int i = 0; i < 4; ++i) pad[i] = static_cast<std::uint8_t>(magic_cookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), pad.begin() + 4);
    return pad;
}

std::size_t address_value_size(const platform::SocketAddress& a) { return a.ip.v6 ? 20 : 8; }

void put_attribute(std::string& out, std::uint16_t type, std::string_view value) {
    put16(out, type);
    // The length written is that without the filler bytes: a value of 5 bytes is announced as 5
    // and followed by 3 zeros.
    put16(out, static_cast<std::uint16_t>(value.size()));
    out += value;
    out.append(padded(value.size()) - value.size(), '\0');
}

void put_address(std::string& out, std::uint16_t type, const platform::SocketAddress& a,
                 const TransactionId* xored) {
    std::string value;
    value += '\0';
    value += static_cast<char>(a.ip.v6 ? 0x02 : 0x01);
    // Without an id the pad is all zeros and the xor changes nothing, so plain and xor-ed
    // addresses share one path.
    const std::array<std::uint8_t, 16> pad = xored ? xor_pad(*xored) : std::array<std::uint8_t, 16>{};
    // The port is xor-ed with the first two bytes of the pad: 5060 (0x13C4) becomes 0x32D6.
    put16(value, static_cast<std::uint16_t>(a.port ^ ((pad[0] << 8) | pad[1])));
    const std::size_t n = a.ip.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i) value += static_cast<char>(a.ip.bytes[i] ^ pad[i]);
    put_attribute(out, type, value);
}

std::optional<platform::SocketAddress> read_address(std::string_view v, const TransactionId* xored) {
    if (v.size() < 4) return std::nullopt;
    const std::uint8_t family = static_cast<std::uint8_t>(v[1]);
    const std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    // The length must fit the family exactly, 8 bytes for IPv4 and 20 for IPv6.
    if (n == 0 || v.size() != 4 + n) return std::nullopt;
    const std::array<std::uint8_t, 16> pad = xored ? xor_pad(*xored) : std::array<std::uint8_t, 16>{};
    platform::SocketAddress a;
    a.ip.v6 = family == 0x02;
    a.port = static_cast<std::uint16_t>(get16(v, 2) ^ ((pad[0] << 8) | pad[1]));
    for (std::size_t i = 0; i < n; ++i) {
        a.ip.bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(v[4 + i]) ^ pad[i]);
    }
    return a;
}

// Stores a value once; a second attribute of the same type refuses the message.
template <class T>
bool set_once(std::optional<T>& slot, std::optional<T> value) {
    // An empty value means that read_address refused it, so one test covers both malformed and
    // repeated attributes.
    if (slot || !value) return false;
    slot = std::move(value);
    return true;
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // Works from the lowest bit up. Subtracting the low bit from zero gives a mask of all ones
        // or all zeros, which applies the polynomial only when that bit was set.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Must change together with encode. An IPv4 xor_mapped and a fingerprint, for example, make 20 +
// 12 + 8 = 40 bytes.
std::size_t encoded_size(const Message& m) {
    std::size_t n = header_size;
    for (const auto* a : {&m.mapped, &m.xor_mapped, &m.response_origin, &m.other_address}) {
        if (*a) n += 4 + address_value_size(**a);
    }
    if (m.change_request) n += 8;
    if (m.padding > 0) n += 4 + padded(m.padding);
    if (!m.software.empty()) n += 4 + padded(m.software.size());
    if (m.fingerprint) n += 8;
    return n;
}

std::string encode(const Message& m) {
    std::string body;
    if (m.xor_mapped) put_address(body, attr_xor_mapped_address, *m.xor_mapped, &m.transaction);
    if (m.mapped) put_address(body, attr_mapped_address, *m.mapped, nullptr);
    if (m.response_origin) put_address(body, attr_response_origin, *m.response_origin, nullptr);
    if (m.other_address) put_address(body, attr_other_address, *m.other_address, nullptr);
    if (m.change_request) {
        std::string value;
        put32(value, *m.change_request);
        put_attribute(body, attr_change_request, value);
    }
    if (!m.software.empty()) put_attribute(body, attr_software, m.software);
    // The rounded length is what goes into the attribute, so a padding of 5 is read back as 8.
    if (m.padding > 0) put_attribute(body, m.padding_type, std::string(padded(m.padding), '\0'));

    std::string out;
    put16(out, m.type & 0x3FFF);
    // Counts the 8 bytes of FINGERPRINT before they exist, because the CRC covers this header
    // field and the reader computes it over the length as received.
    put16(out, static_cast<std::uint16_t>(body.size() + (m.fingerprint ? 8 : 0)));
    put32(out, magic_cookie);
    out.append(m.transaction.begin(), m.transaction.end());
    out += body;
    if (m.fingerprint) {
        const std::uint32_t crc = crc32(out) ^ fingerprint_xor;
        std::string value;
        put32(value, crc);
        put_attribute(out, attr_fingerprint, value);
    }
    return out;
}

std::optional<Message> decode(std::string_view in) {
    // The header and every padded attribute are multiples of 4 bytes, so any other size is broken
    // framing.
    if (in.size() < header_size || in.size() > max_message || in.size() % 4 != 0) return std::nullopt;
    const std::uint16_t type = get16(in, 0);
    if ((type & 0xC000) != 0) return std::nullopt;
    if (get16(in, 2) != in.size() - header_size || get32(in, 4) != magic_cookie) return std::nullopt;

    Message m;
    m.type = type;
    std::copy(in.begin() + 8, in.begin() + 20, reinterpret_cast<char*>(m.transaction.data()));
    bool seen_padding = false;
    bool seen_software = false;
    std::size_t at = header_size;
    while (at < in.size()) {
        if (m.fingerprint) return std::nullopt;  // nothing may follow FINGERPRINT
        if (in.size() - at < 4) return std::nullopt;
        const std::uint16_t attr = get16(in, at);
        const std::size_t length = get16(in, at + 2);
        // The test above guarantees 4 bytes here, so the subtraction cannot wrap. Checking the
        // padded length keeps the step at the end of the loop within the input.
        if (padded(length) > in.size() - at - 4) return std::nullopt;
        const std::string_view value = in.substr(at + 4, length);
        switch (attr) {
            case attr_mapped_address:
                if (!set_once(m.mapped, read_address(value, nullptr))) return std::nullopt;
                break;
            case attr_xor_mapped_address:
                if (!set_once(m.xor_mapped, read_address(value, &m.transaction))) return std::nullopt;
                break;
            case attr_response_origin:
                if (!set_once(m.response_origin, read_address(value, nullptr))) return std::nullopt;
                break;
            case attr_other_address:
                if (!set_once(m.other_address, read_address(value, nullptr))) return std::nullopt;
                break;
            case attr_change_request:
                // The length is tested first, since get32 reads four bytes without checking.
                if (length != 4 || !set_once(m.change_request, std::optional<std::uint32_t>(get32(value, 0)))) {
                    return std::nullopt;
                }
                break;
            case attr_padding:
                // A flag is needed because an empty PADDING leaves m.padding at 0, as if none had
                // come; SOFTWARE is handled the same way.
                if (seen_padding) return std::nullopt;
                seen_padding = true;
                m.padding = length;
                break;
            case attr_software:
                if (seen_software || length > max_software) return std::nullopt;
                seen_software = true;
                m.software = std::string(value);
                break;
            case attr_fingerprint:
                if (length != 4) return std::nullopt;
                // Covers the message up to the start of this attribute, the same bytes encode had
                // in out when it took its CRC.
                if (get32(value, 0) != (crc32(in.substr(0, at)) ^ fingerprint_xor)) return std::nullopt;
                m.fingerprint = true;
                break;
            default:
                // Types from 0x8000 up are optional to understand and are skipped, attr_filler
                // among them. Lower ones are collected for the caller and do not refuse the
                // message.
                if (attr < 0x8000) m.unknown_required.push_back(attr);
                break;
        }
        at += 4 + padded(length);
    }
    return m;
}

}  // namespace testtool::stun
