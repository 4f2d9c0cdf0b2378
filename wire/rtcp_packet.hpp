#pragma once
// The open and close exchanges of the call quality test: compound RTCP packets (RFC 3550) on
// the media port, told apart from the media by their packet types as RFC 5761 multiplexes
// them. The agent's request and the peer's answer have the same layout and length; each
// side writes its own SSRC into every part, and its CNAME ("testtool", "testpeer"). The test's
// fields travel in an APP packet (subtype 0, name "TTop" or "TTcl"). All numbers big-endian.
//
// Open, 72 bytes: RR without report blocks (neither side has sent media yet), SDES, APP:
//   0  RR    0x80 201 length 1, SSRC                                        8 bytes
//   8  SDES  0x81 202 length 4, SSRC, CNAME (1, 8, 8 bytes), end, padding   20
//  28  APP   0x80 204 length 10, SSRC, "TTop"                               12
//  40  cookie: zero in the request, the peer's in its answer                12
//  52  nonce                                                                  4
//  56  the agent's first RTP sequence, 2 bytes zero                           4
//  60  the agent's first RTP timestamp                                        4
//  64  agent send time, ns on the agent's clock                               8
// The answer echoes nonce, first sequence and first timestamp and send time.
//
// Close, 116 bytes: SR (the sender's media so far), SDES, APP, BYE:
//   0  SR    0x80 200 length 6, SSRC, NTP time (zero: no wallclock), RTP time,
//            packets sent, payload octets sent                             28 bytes
//  28  SDES  as above                                                      20
//  48  APP   0x80 204 length 14, SSRC, "TTcl"                               12
//  60  session cookie                                                      12
//  72  media packets the agent sent                                         4
//  76  agent send time, ns on the agent's clock                             8
//  84  peer receive time, ns on the peer's clock                            8
//  92  peer hold time (send less receive), ns                               4
//  96  peer answered: media answers the peer sent in the session            4
// 100  peer received: media packets the peer received in the session        4
// 104  peer map: bit j set when the peer had received agent sequence sent - 1 - j   4
// 108  BYE   0x81 203 length 1, SSRC                                        8
// The agent leaves zero what the peer writes; the answer echoes packets sent and send time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/rtp_packet.hpp"

namespace testtool::rtcp {

inline constexpr std::size_t open_size = 72;
inline constexpr std::size_t close_size = 116;
inline constexpr std::size_t cname_size = 8;
inline constexpr std::string_view agent_cname = "testtool";
inline constexpr std::string_view peer_cname = "testpeer";

inline constexpr std::uint8_t pt_sr = 200, pt_rr = 201, pt_sdes = 202, pt_bye = 203, pt_app = 204;

struct Open {
    std::uint32_t ssrc = 0;  // the sender's
    rtp::Cookie cookie{};
    std::uint32_t nonce = 0;
    std::uint16_t first_sequence = 0;
    std::uint32_t first_timestamp = 0;
    std::uint64_t agent_sent_ns = 0;
    bool operator==(const Open&) const = default;
};

struct Close {
    std::uint32_t ssrc = 0;  // the sender's
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packets = 0;  // the sender's media packets and their payload octets
    std::uint32_t octets = 0;
    rtp::Cookie cookie{};
    std::uint32_t sent = 0;
    std::uint64_t agent_sent_ns = 0;
    std::uint64_t peer_received_ns = 0;
    std::uint32_t peer_hold_ns = 0;
    std::uint32_t peer_answered = 0;
    std::uint32_t peer_received = 0;
    std::uint32_t peer_map = 0;
    bool operator==(const Close&) const = default;
};

using Control = std::variant<Open, Close>;

// RFC 5761: a datagram on the media port is RTCP when its second byte, the RTCP packet type,
// lies in 192 to 223 (RTP payload types 64 to 95 with or without the marker, which no media
// here uses).
inline bool is_control(std::string_view d) {
    if (d.size() < 2) return false;
    const auto type = static_cast<std::uint8_t>(d[1]);
    return type >= 192 && type <= 223;
}

namespace detail {

using rtp::get_be;
using rtp::put_be;

inline void header(std::string& out, std::uint8_t count, std::uint8_t type, std::uint16_t words_less_one,
                   std::uint32_t ssrc) {
    const std::size_t at = out.size();
    out.append(8, '\0');
    out[at] = static_cast<char>(0x80 | count);
    out[at + 1] = static_cast<char>(type);
    put_be<std::uint16_t>(&out[at + 2], words_less_one);
    put_be<std::uint32_t>(&out[at + 4], ssrc);
}

inline void sdes(std::string& out, std::uint32_t ssrc, std::string_view cname) {
    header(out, 1, pt_sdes, 4, ssrc);
    out += '\x01';
    out += static_cast<char>(cname_size);
    out.append(cname.substr(0, cname_size));
    out.append(cname_size - std::min(cname.size(), cname_size), ' ');
    out.append(2, '\0');  // the end item, and padding to the word
}

inline void app(std::string& out, std::uint16_t words_less_one, std::uint32_t ssrc, std::string_view name) {
    header(out, 0, pt_app, words_less_one, ssrc);
    out.append(name);
}

inline void put_cookie(char* at, const rtp::Cookie& cookie) {
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) at[i] = static_cast<char>(cookie[i]);
}

inline rtp::Cookie cookie_at(const char* at) {
    rtp::Cookie cookie{};
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) cookie[i] = static_cast<std::uint8_t>(at[i]);
    return cookie;
}

// True when the part at `at` has this first byte, type and length, and the sender's SSRC.
inline bool part(std::string_view d, std::size_t at, std::uint8_t first, std::uint8_t type,
                 std::uint16_t words_less_one, std::uint32_t ssrc) {
    return static_cast<std::uint8_t>(d[at]) == first && static_cast<std::uint8_t>(d[at + 1]) == type &&
           get_be<std::uint16_t>(d.data() + at + 2) == words_less_one &&
           get_be<std::uint32_t>(d.data() + at + 4) == ssrc;
}

inline bool sdes_ok(std::string_view d, std::size_t at, std::uint32_t ssrc) {
    return part(d, at, 0x81, pt_sdes, 4, ssrc) && d[at + 8] == '\x01' &&
           static_cast<std::uint8_t>(d[at + 9]) == cname_size && d[at + 18] == '\0' && d[at + 19] == '\0';
}

}  // namespace detail

// The datagram for an open request or answer, with the sender's CNAME (8 characters).
inline std::string encode(const Open& o, std::string_view cname) {
    using namespace detail;
    std::string out;
    out.reserve(open_size);
    header(out, 0, pt_rr, 1, o.ssrc);
    sdes(out, o.ssrc, cname);
    app(out, 10, o.ssrc, "TTop");
    out.append(open_size - out.size(), '\0');
    put_cookie(&out[40], o.cookie);
    put_be<std::uint32_t>(&out[52], o.nonce);
    put_be<std::uint16_t>(&out[56], o.first_sequence);
    put_be<std::uint32_t>(&out[60], o.first_timestamp);
    put_be<std::uint64_t>(&out[64], o.agent_sent_ns);
    return out;
}

// The datagram for a close request or answer, with the sender's CNAME (8 characters).
inline std::string encode(const Close& c, std::string_view cname) {
    using namespace detail;
    std::string out;
    out.reserve(close_size);
    header(out, 0, pt_sr, 6, c.ssrc);
    out.append(20, '\0');
    put_be<std::uint32_t>(&out[16], c.rtp_timestamp);
    put_be<std::uint32_t>(&out[20], c.packets);
    put_be<std::uint32_t>(&out[24], c.octets);
    sdes(out, c.ssrc, cname);
    app(out, 14, c.ssrc, "TTcl");
    out.append(108 - out.size(), '\0');
    put_cookie(&out[60], c.cookie);
    put_be<std::uint32_t>(&out[72], c.sent);
    put_be<std::uint64_t>(&out[76], c.agent_sent_ns);
    put_be<std::uint64_t>(&out[84], c.peer_received_ns);
    put_be<std::uint32_t>(&out[92], c.peer_hold_ns);
    put_be<std::uint32_t>(&out[96], c.peer_answered);
    put_be<std::uint32_t>(&out[100], c.peer_received);
    put_be<std::uint32_t>(&out[104], c.peer_map);
    header(out, 1, pt_bye, 1, c.ssrc);
    return out;
}

// The open or close packet, or nullopt unless the datagram has exactly one of the two
// layouts above, every part with the same SSRC (the CNAME's characters and the sender
// report's NTP time are not read).
inline std::optional<Control> decode(std::string_view d) {
    using namespace detail;
    if (d.size() != open_size && d.size() != close_size) return std::nullopt;
    const std::uint32_t ssrc = get_be<std::uint32_t>(d.data() + 4);
    const char* b = d.data();
    if (d.size() == open_size) {
        if (!part(d, 0, 0x80, pt_rr, 1, ssrc) || !sdes_ok(d, 8, ssrc) || !part(d, 28, 0x80, pt_app, 10, ssrc) ||
            d.substr(36, 4) != "TTop" || get_be<std::uint16_t>(b + 58) != 0) {
            return std::nullopt;
        }
        return Open{.ssrc = ssrc,
                    .cookie = cookie_at(b + 40),
                    .nonce = get_be<std::uint32_t>(b + 52),
                    .first_sequence = get_be<std::uint16_t>(b + 56),
                    .first_timestamp = get_be<std::uint32_t>(b + 60),
                    .agent_sent_ns = get_be<std::uint64_t>(b + 64)};
    }
    if (!part(d, 0, 0x80, pt_sr, 6, ssrc) || !sdes_ok(d, 28, ssrc) || !part(d, 48, 0x80, pt_app, 14, ssrc) ||
        d.substr(56, 4) != "TTcl" || !part(d, 108, 0x81, pt_bye, 1, ssrc)) {
        return std::nullopt;
    }
    return Close{.ssrc = ssrc,
                 .rtp_timestamp = get_be<std::uint32_t>(b + 16),
                 .packets = get_be<std::uint32_t>(b + 20),
                 .octets = get_be<std::uint32_t>(b + 24),
                 .cookie = cookie_at(b + 60),
                 .sent = get_be<std::uint32_t>(b + 72),
                 .agent_sent_ns = get_be<std::uint64_t>(b + 76),
                 .peer_received_ns = get_be<std::uint64_t>(b + 84),
                 .peer_hold_ns = get_be<std::uint32_t>(b + 92),
                 .peer_answered = get_be<std::uint32_t>(b + 96),
                 .peer_received = get_be<std::uint32_t>(b + 100),
                 .peer_map = get_be<std::uint32_t>(b + 104)};
}

}  // namespace testtool::rtcp
