/*
 * Tallies arriving DSCP values and compares the commonest with the one sent.
 */
#include "testtool/media/dscp_verdict.hpp"

namespace testtool::media {

void DscpTally::add(std::optional<int> dscp) {
    // The range check keeps the array index within 0 to 63.
    if (dscp && *dscp >= 0 && *dscp < 64) {
        ++arrived[static_cast<std::size_t>(*dscp)];
    } else {
        ++unknown;
    }
}

DscpVerdict dscp_verdict(std::optional<int> sent, const DscpTally& tally) {
    DscpVerdict v{.sent = sent, .received = std::nullopt, .changed = std::nullopt};
    std::uint32_t most = 0;
    for (int d = 0; d < 64; ++d) {
        // Strictly greater, so with nothing counted received stays null, and changed with it.
        if (tally.arrived[static_cast<std::size_t>(d)] > most) {
            most = tally.arrived[static_cast<std::size_t>(d)];
            v.received = d;
        }
    }
    if (v.sent && v.received) v.changed = *v.received != *v.sent;
    return v;
}

}  // namespace testtool::media
