#pragma once
// The session cookie of the media service: the second it was issued (on the peer's clock)
// and a MAC over the source address and port it was issued to and that second, so that only
// whoever receives the peer's answer at that address can use it. The key is made at start-up
// from the system's random source and never leaves the process.
#include <array>
#include <cstdint>

#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "wire/rtp_packet.hpp"

namespace testpeer {

using MediaSecret = std::array<std::uint8_t, 32>;

// 32 bytes from the system's random source (getrandom).
platform::Result<MediaSecret> random_media_secret();

// The issue second (4 bytes, big-endian), then the first 8 bytes of
// HMAC-SHA256(secret, address family, address bytes, port, issue second).
testtool::rtp::Cookie make_cookie(const MediaSecret& secret, const platform::SocketAddress& source,
                                  std::uint32_t issued_s);

std::uint32_t cookie_issued(const testtool::rtp::Cookie& cookie);

// True when the cookie was made with this secret for this source (compared in constant time).
bool cookie_valid(const MediaSecret& secret, const testtool::rtp::Cookie& cookie,
                  const platform::SocketAddress& source);

}  // namespace testpeer
