#pragma once
// The process-wide pseudo-random source, guarded by a lock of its own.
#include <cstdint>

namespace platform::random {

void seed(std::int64_t value);

// A number from 0 to n - 1, each equally likely; n must be greater than 0.
std::uint64_t uniform(std::uint64_t n);

}  // namespace platform::random
