#pragma once
// The system's own random source, for keys and secrets (never the seeded generator of
// platform/random.hpp).
#include <cstddef>
#include <cstdint>

#include "platform/result.hpp"

namespace platform {

// Fills size bytes at data; on failure "getrandom: " and the system's text. POSIX systems
// only; on Windows it fails.
Result<void> system_random_bytes(std::uint8_t* data, std::size_t size);

}  // namespace platform
