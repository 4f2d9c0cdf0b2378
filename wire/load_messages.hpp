#pragma once
// The load connections of the call quality test, shared by the agent and its test peer. The
// agent opens a TCP connection to the peer's load port and writes a header; the peer answers
// nothing at all unless the header carries the cookie of a media session that is running
// from the connection's source address. Then it writes a reply, and either sends bulk bytes
// (down) or reads and discards what the agent sends (up) until the session ends.
//
//   header, agent to peer (20 bytes)         reply, peer to agent (8 bytes)
//    0  magic "TTld"               4          0  magic "TTla"                4
//    4  version (1)                1          4  version (1)                 1
//    5  direction: 1 up, 2 down    1          5  status (LoadStatus)         1
//    6  zero                       2          6  zero                        2
//    8  media session cookie      12
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/rtp_packet.hpp"

namespace testtool::load {

inline constexpr std::size_t header_size = 20;
inline constexpr std::size_t reply_size = 8;
inline constexpr std::uint8_t version = 1;

enum class Direction : std::uint8_t { up = 1, down = 2 };

enum class Status : std::uint8_t {
    accepted = 0,
    session_full = 1,  // the session has all the load connections it may have
    busy = 2,          // over the peer's caps for this source or in all
    time_over = 3,     // the session's load time is used up
};

struct Header {
    Direction direction = Direction::down;
    rtp::Cookie cookie{};
};

std::string encode_header(const Header& header);

// The header, or nullopt unless the bytes are exactly a header of this version with a known
// direction and zero padding.
std::optional<Header> decode_header(std::string_view bytes);

std::string encode_reply(Status status);

// The status, or nullopt unless the bytes are exactly a reply of this version with a known
// status.
std::optional<Status> decode_reply(std::string_view bytes);

// "accepted", "the session has all its load connections", ...: for error texts.
std::string_view status_text(Status status);

}  // namespace testtool::load
