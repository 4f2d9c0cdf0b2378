/*
 * Finds the worst stretch of a run by sliding a window of fixed length over it. Both searches sum
 * the first window, then add the entering element and take off the leaving one, so each is a
 * single pass.
 */
#include "testtool/media/media_windows.hpp"

#include <algorithm>
#include <cstdlib>

namespace testtool::media {

std::size_t packets_in(int window_ms, int ptime_ms) {
    // Keeps a zero ptime out of the division, which rounds down: 200 ms at 30 ms is 6 packets.
    if (ptime_ms <= 0 || window_ms <= ptime_ms) return 1;
    return static_cast<std::size_t>(window_ms / ptime_ms);
}

std::optional<double> worst_window_loss_pct(const std::vector<bool>& lost, std::size_t window) {
    if (lost.empty()) return std::nullopt;
    // A window longer than the run shrinks to the run, and the percentage is taken of that shorter
    // length.
    const std::size_t w = std::clamp<std::size_t>(window, 1, lost.size());
    std::size_t in = 0;
    for (std::size_t i = 0; i < w; ++i) in += lost[i] ? 1 : 0;
    std::size_t worst = in;
    for (std::size_t i = w; i < lost.size(); ++i) {
        in += lost[i] ? 1 : 0;
        in -= lost[i - w] ? 1 : 0;
        worst = std::max(worst, in);
    }
    return 100.0 * static_cast<double>(worst) / static_cast<double>(w);
}

std::optional<double> worst_window_jitter_ms(std::span<const std::int64_t> transits_ns, std::size_t window) {
    if (transits_ns.size() < 2) return std::nullopt;
    std::vector<double> d;
    d.reserve(transits_ns.size() - 1);
    for (std::size_t i = 1; i < transits_ns.size(); ++i) {
        // Differences of transits on unrelated clocks: the offset cancels.
        d.push_back(std::abs(static_cast<double>(transits_ns[i]) - static_cast<double>(transits_ns[i - 1])));
    }
    // Clamped to the differences, one fewer than the transits.
    const std::size_t w = std::clamp<std::size_t>(window, 1, d.size());
    double sum = 0;
    for (std::size_t i = 0; i < w; ++i) sum += d[i];
    double worst = sum;
    for (std::size_t i = w; i < d.size(); ++i) {
        sum += d[i] - d[i - w];
        worst = std::max(worst, sum);
    }
    return worst / static_cast<double>(w) / 1e6;
}

}  // namespace testtool::media
