#pragma once
// The media packets of the call quality test, shared by the agent and its test peer (the open
// and close exchanges are RTCP on the same port: wire/rtcp_packet.hpp). Each one is an RTP
// packet (version 2, payload type 0, G.711 mu-law) whose payload begins with the test's own
// fields; the rest of the payload is mu-law silence (0xFF). The peer answers each with a
// datagram of the same length and payload, after writing its own fields into the space the
// agent left zero, under an RTP header of its own stream (its SSRC, sequence and timestamps):
//
//   0  RTP header: 0x80, marker and payload type 0, sequence, timestamp, SSRC   12 bytes
//  12  magic "TTmd"                                                              4
//  16  session cookie (from the peer's reply to the open request)             12
//  28  agent sequence: 0, 1, ...                                                4
//  32  agent send time, ns on the agent's clock                                 8
//  40  peer receive time, ns on the peer's clock                                8
//  48  peer hold time (send less receive), ns                                   4
//  52  peer sequence: replies the peer sent in this session before this one     4
//  56  peer count: media packets the peer received in this session              4
//  60  peer map: bit j set when the peer had received agent sequence s - 1 - j  4
//  64  (66 bytes and longer) the DSCP the agent asks the peer's answer to carry:
//      0 to 63, 0xFF (silence) for none                                         1
//  65  (66 bytes and longer) the DSCP the agent's packet arrived with at the peer:
//      0 to 63, 0xFF when unknown (the agent leaves it 0xFF; a peer that does not
//      know the field echoes it so)                                              1
//
// All numbers are big-endian. Header only, so that the test peer needs no agent library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testtool::rtp {

inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t min_packet = 64;
inline constexpr std::size_t max_packet = 1200;
inline constexpr std::size_t cookie_size = 12;
inline constexpr std::uint8_t payload_type = 0;  // PCMU
inline constexpr std::uint32_t clock_rate = 8000;
inline constexpr std::size_t map_bits = 32;

using Cookie = std::array<std::uint8_t, cookie_size>;

namespace offset {
inline constexpr std::size_t sequence = 2;
inline constexpr std::size_t timestamp = 4;
inline constexpr std::size_t ssrc = 8;
inline constexpr std::size_t magic = 12;
inline constexpr std::size_t cookie = 16;
inline constexpr std::size_t agent_seq = 28;
inline constexpr std::size_t agent_sent = 32;
inline constexpr std::size_t peer_received = 40;
inline constexpr std::size_t peer_hold = 48;
inline constexpr std::size_t peer_seq = 52;
inline constexpr std::size_t peer_count = 56;
inline constexpr std::size_t peer_map = 60;
inline constexpr std::size_t wanted_dscp = 64;
inline constexpr std::size_t received_dscp = 65;
}  // namespace offset

// The shortest packet that carries the DSCP fields.
inline constexpr std::size_t dscp_packet = 66;

struct Header {
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// What the agent writes.
struct Probe {
    Header rtp;
    Cookie cookie{};
    std::uint32_t agent_seq = 0;
    std::uint64_t agent_sent_ns = 0;
};

// What the peer writes into its reply.
struct Reflection {
    std::uint64_t peer_received_ns = 0;
    std::uint32_t peer_hold_ns = 0;
    std::uint32_t peer_seq = 0;
    std::uint32_t peer_count = 0;
    std::uint32_t peer_map = 0;
};

struct Packet {
    Probe probe;
    Reflection reflection;
};

inline constexpr std::string_view magic = "TTmd";

// The RTP timestamp units of one packet of ptime ms.
inline constexpr std::uint32_t samples_per_packet(int ptime_ms) {
    return static_cast<std::uint32_t>(ptime_ms) * (clock_rate / 1000);
}

template <typename T>
void put_be(char* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[sizeof(T) - 1 - i] = static_cast<char>(static_cast<std::uint8_t>(value & 0xFF));
        value = static_cast<T>(value >> 8);
    }
}

template <typename T>
T get_be(const char* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>((value << 8) | static_cast<std::uint8_t>(at[i]));
    }
    return value;
}

// The datagram for the probe, `size` bytes long (clamped to min_packet..max_packet).
inline std::string encode(const Probe& p, std::size_t size) {
    if (size < min_packet) size = min_packet;
    if (size > max_packet) size = max_packet;
    std::string out(size, '\xFF');
    out[0] = '\x80';
    out[1] = static_cast<char>((p.rtp.marker ? 0x80 : 0x00) | payload_type);
    put_be<std::uint16_t>(&out[offset::sequence], p.rtp.sequence);
    put_be<std::uint32_t>(&out[offset::timestamp], p.rtp.timestamp);
    put_be<std::uint32_t>(&out[offset::ssrc], p.rtp.ssrc);
    out.replace(offset::magic, 4, magic);
    for (std::size_t i = 0; i < cookie_size; ++i) out[offset::cookie + i] = static_cast<char>(p.cookie[i]);
    put_be<std::uint32_t>(&out[offset::agent_seq], p.agent_seq);
    put_be<std::uint64_t>(&out[offset::agent_sent], p.agent_sent_ns);
    for (std::size_t i = offset::peer_received; i < min_packet; ++i) out[i] = '\0';
    return out;
}

// The packet, or nullopt unless the datagram is an RTP version 2 packet of payload type 0
// without padding, extension or CSRCs, between min_packet and max_packet bytes, with the
// magic.
inline std::optional<Packet> decode(std::string_view d) {
    if (d.size() < min_packet || d.size() > max_packet) return std::nullopt;
    if (static_cast<std::uint8_t>(d[0]) != 0x80) return std::nullopt;
    if ((static_cast<std::uint8_t>(d[1]) & 0x7F) != payload_type) return std::nullopt;
    if (d.substr(offset::magic, 4) != magic) return std::nullopt;
    Packet p;
    const char* b = d.data();
    p.probe.rtp.marker = (static_cast<std::uint8_t>(d[1]) & 0x80) != 0;
    p.probe.rtp.sequence = get_be<std::uint16_t>(b + offset::sequence);
    p.probe.rtp.timestamp = get_be<std::uint32_t>(b + offset::timestamp);
    p.probe.rtp.ssrc = get_be<std::uint32_t>(b + offset::ssrc);
    for (std::size_t i = 0; i < cookie_size; ++i) {
        p.probe.cookie[i] = static_cast<std::uint8_t>(d[offset::cookie + i]);
    }
    p.probe.agent_seq = get_be<std::uint32_t>(b + offset::agent_seq);
    p.probe.agent_sent_ns = get_be<std::uint64_t>(b + offset::agent_sent);
    p.reflection.peer_received_ns = get_be<std::uint64_t>(b + offset::peer_received);
    p.reflection.peer_hold_ns = get_be<std::uint32_t>(b + offset::peer_hold);
    p.reflection.peer_seq = get_be<std::uint32_t>(b + offset::peer_seq);
    p.reflection.peer_count = get_be<std::uint32_t>(b + offset::peer_count);
    p.reflection.peer_map = get_be<std::uint32_t>(b + offset::peer_map);
    return p;
}

// Writes the peer's fields and the RTP header of its own stream into a datagram that
// decode() accepted.
inline void reflect(std::string& datagram, const Header& peer_stream, const Reflection& r) {
    char* b = datagram.data();
    b[1] = static_cast<char>((peer_stream.marker ? 0x80 : 0x00) | payload_type);
    put_be<std::uint16_t>(b + offset::sequence, peer_stream.sequence);
    put_be<std::uint32_t>(b + offset::timestamp, peer_stream.timestamp);
    put_be<std::uint32_t>(b + offset::ssrc, peer_stream.ssrc);
    put_be<std::uint64_t>(b + offset::peer_received, r.peer_received_ns);
    put_be<std::uint32_t>(b + offset::peer_hold, r.peer_hold_ns);
    put_be<std::uint32_t>(b + offset::peer_seq, r.peer_seq);
    put_be<std::uint32_t>(b + offset::peer_count, r.peer_count);
    put_be<std::uint32_t>(b + offset::peer_map, r.peer_map);
}

// The DSCP fields of a packet (nullopt for 0xFF or a packet too short to carry them), and
// writing them (nothing on a packet too short; nullopt writes 0xFF).
inline std::optional<int> dscp_field(std::string_view d, std::size_t at) {
    if (d.size() < dscp_packet) return std::nullopt;
    const auto v = static_cast<std::uint8_t>(d[at]);
    return v < 64 ? std::optional<int>(v) : std::nullopt;
}

inline void put_dscp_field(std::string& d, std::size_t at, std::optional<int> dscp) {
    if (d.size() < dscp_packet) return;
    d[at] = dscp && *dscp >= 0 && *dscp < 64 ? static_cast<char>(*dscp) : '\xFF';
}

}  // namespace testtool::rtp
