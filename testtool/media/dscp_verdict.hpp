#pragma once
// What became of the media packets' DSCP in one direction: what the sender set (as far as
// its system says), what most packets arrived with, and whether the path changed it.
#include <array>
#include <cstdint>
#include <optional>

namespace testtool::media {

inline constexpr int default_dscp = 46;  // EF, expedited forwarding: voice

// How many packets arrived with each DSCP, and how many without a readable one.
struct DscpTally {
    std::array<std::uint32_t, 64> arrived{};
    std::uint32_t unknown = 0;

    void add(std::optional<int> dscp);
};

struct DscpVerdict {
    std::optional<int> sent;      // null when the system did not let the program set it
    std::optional<int> received;  // the value most packets arrived with (the lower on a tie)
    std::optional<bool> changed;  // received != sent; null when either is unknown
};

DscpVerdict dscp_verdict(std::optional<int> sent, const DscpTally& tally);

}  // namespace testtool::media
