#pragma once
// The worst stretch of a call quality run, as the large meeting services state their targets:
// the worst loss in any window of N consecutive packets (15 s, or a 200-ms burst), and the
// worst mean jitter in any window of N consecutive transit differences. Windows count packets
// on the send schedule (ptime apart); a run shorter than a window is one window. Pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace testtool::media {

// Packets a window of window_ms spans at ptime_ms (at least 1).
std::size_t packets_in(int window_ms, int ptime_ms);

// lost: one flag per packet in send order. The highest share lost (0 to 100) of any `window`
// consecutive packets; nullopt without packets.
std::optional<double> worst_window_loss_pct(const std::vector<bool>& lost, std::size_t window);

// transits_ns: each arrived packet's transit (received less sent, in ns; the clocks need not
// agree) in arrival order. The highest mean |transit difference| of consecutive packets over
// any `window` consecutive differences, in ms; nullopt with fewer than two packets.
std::optional<double> worst_window_jitter_ms(std::span<const std::int64_t> transits_ns, std::size_t window);

}  // namespace testtool::media
