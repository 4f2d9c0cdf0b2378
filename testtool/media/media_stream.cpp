/*
 * Reduces one direction of a packet stream to figures. The jitter estimate is updated packet by
 * packet and keeps state between calls, so packets have to be added in arrival order. The other
 * functions each take a finished sequence and keep nothing afterwards.
 */
#include "testtool/media/media_stream.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace testtool::media {

void InterarrivalJitter::add(std::int64_t sent_ns, std::int64_t received_ns) {
    // The transit contains the unknown offset between the two clocks, which drops out when the
    // previous transit is subtracted. With the estimate at 0, transits of 50 ms and then 66 ms
    // give |D| = 16 ms and a jitter of 1 ms.
    const std::int64_t transit = ns_between(received_ns, sent_ns);
    if (started_) {
        const double d = std::fabs(static_cast<double>(ns_between(transit, last_transit_)));
        jitter_ns_ += (d - jitter_ns_) / 16.0;
    }
    started_ = true;
    last_transit_ = transit;
    ++packets_;
}

std::optional<double> InterarrivalJitter::ms() const {
    if (packets_ < 2) return std::nullopt;
    return jitter_ns_ / 1e6;
}

std::size_t reordered(std::span<const std::uint32_t> arrival_order) {
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(arrival_order.size());
    std::size_t count = 0;
    bool any = false;
    // 64 bits wide, so one past 4294967295 does not wrap to 0. Arrivals 1, 2, 4, 3, 3, 5 count
    // one: 3 is below 5, and its repeat is skipped.
    std::uint64_t next_expected = 0;
    for (const std::uint32_t s : arrival_order) {
        if (!seen.insert(s).second) continue;
        if (!any || s >= next_expected) {
            next_expected = static_cast<std::uint64_t>(s) + 1;
            any = true;
        } else {
            ++count;
        }
    }
    return count;
}

LossPattern loss_pattern(const std::vector<bool>& lost) {
    LossPattern out;
    std::size_t run = 0;
    std::size_t after_received = 0, received_then_lost = 0;
    std::size_t after_lost = 0, lost_then_received = 0;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (lost[i]) {
            ++out.lost;
            out.max_burst = std::max(out.max_burst, ++run);
        } else {
            ++out.received;
            run = 0;
        }
        if (i == 0) continue;
        if (lost[i - 1]) {
            ++after_lost;
            if (!lost[i]) ++lost_then_received;
        } else {
            ++after_received;
            if (lost[i]) ++received_then_lost;
        }
    }
    // Received, received, lost, lost, received, received gives p = 1/3 and q = 1/2, so a ratio of
    // 1.2.
    if (out.lost == 0) {
        out.burst_ratio = 1.0;
    } else if (out.received > 0) {
        const double p = after_received ? static_cast<double>(received_then_lost) / after_received : 0;
        const double q = after_lost ? static_cast<double>(lost_then_received) / after_lost : 0;
        // With both losses and arrivals at least one change of state happens, so p + q > 0.
        if (p + q > 0) out.burst_ratio = 1.0 / (p + q);
    }
    return out;
}

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // Rounding up can still give rank 0 for a tiny or zero p, and rank - 1 would then wrap.
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

}  // namespace testtool::media
