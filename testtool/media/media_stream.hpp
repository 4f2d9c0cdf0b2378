#pragma once
// Figures of one packet stream in one direction: interarrival jitter (RFC 3550, section
// 6.4.1), reordered packets (RFC 4737), the pattern of losses (longest burst and burst ratio)
// and percentiles.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace testtool::media {

// a - b in ns, modulo 2^64: exact whenever the true difference fits in 64 bits, and never an
// overflow, whatever times a peer writes into its replies.
inline std::int64_t ns_between(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The running estimate of RFC 3550: for each packet in order of arrival, with S its send time
// and R its arrival time on the clocks of the two sides, D = (Rj - Ri) - (Sj - Si) against the
// packet before it, then J += (|D| - J) / 16. Times in ns, the estimate in ms.
class InterarrivalJitter {
public:
    void add(std::int64_t sent_ns, std::int64_t received_ns);
    // nullopt before the second packet.
    std::optional<double> ms() const;

private:
    bool started_ = false;
    std::size_t packets_ = 0;
    std::int64_t last_transit_ = 0;
    double jitter_ns_ = 0;
};

// RFC 4737: an arriving packet whose sequence number is below the next expected one (one
// more than the highest seen so far) is reordered. A number seen before is a duplicate and
// passed over.
std::size_t reordered(std::span<const std::uint32_t> arrival_order);

struct LossPattern {
    std::size_t received = 0;
    std::size_t lost = 0;
    std::size_t max_burst = 0;          // longest run of consecutive losses
    std::optional<double> burst_ratio;  // 1/(p + q); 1 without loss; nullopt when all are lost
};

// The losses of a stream in sequence order: p = P(lost | previous received),
// q = P(received | previous lost), BurstR = 1/(p + q).
LossPattern loss_pattern(const std::vector<bool>& lost);

// The nearest-rank percentile (0 < p <= 100) of the values; nullopt when there are none.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace testtool::media
