#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for digests both programs compute alike without a
// crypto library (the Windows agent has none).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

// Lower-case hex of the first `bytes` bytes of the digest (at most 32).
std::string hex_prefix(const Sha256& digest, std::size_t bytes);

}  // namespace platform
