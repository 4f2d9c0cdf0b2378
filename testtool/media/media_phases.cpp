/*
 * Splits a recorded run into the part before the load and the part under it, and compares the two.
 * loaded_result() hands each range of packet numbers to phase_block(), which gets the figures and,
 * through quality_of(), the call quality; second_loaded() sorts single seconds into the same
 * phases. Nothing here keeps state.
 */
#include "testtool/media/media_phases.hpp"

#include <algorithm>

#include "testtool/media/bufferbloat.hpp"

namespace testtool::media {

std::chrono::milliseconds idle_time(int seconds) {
    // 15 s gives 5000 ms, 20 s gives 6666 ms.
    return std::max(std::chrono::milliseconds(5000), std::chrono::milliseconds(seconds * 1000 / 3));
}

std::optional<Quality> quality_of(bool any_reply, const RttFigures& rtt, const DirectionFigures& up,
                                  const DirectionFigures& down, int ptime_ms) {
    if (!any_reply) return std::nullopt;
    return call_quality({
        .median_rtt_ms = rtt.median_ms.value_or(0),
        .pdv_p99_up_ms = up.pdv_p99_ms.value_or(0),
        .pdv_p99_down_ms = down.pdv_p99_ms.value_or(0),
        .ptime_ms = static_cast<double>(ptime_ms),
        .up = up.loss_known ? DirectionLoss{.loss_pct = up.loss_pct, .burst_ratio = up.burst_ratio} : DirectionLoss{},
        .down = {.loss_pct = down.loss_pct, .burst_ratio = down.burst_ratio},
    });
}

PhaseBlock phase_block(const RunRecord& run, std::uint32_t first, std::uint32_t end) {
    PhaseBlock b;
    b.figures = analyse_phase(run, first, end);
    b.quality = quality_of(b.figures.any_reply, b.figures.rtt, b.figures.up, b.figures.down, run.ptime_ms);
    return b;
}

LoadedResult loaded_result(const RunRecord& run, std::chrono::milliseconds idle,
                           std::optional<std::uint32_t> loaded_from, LoadDirection direction,
                           const LoadFigures& load) {
    LoadedResult r;
    r.direction = direction;
    r.load = load;
    r.loaded_from = loaded_from;
    // 5000 ms at 20 ms a packet ends the idle phase at 250. If the load ran only from packet 260,
    // packets 250 to 259 are in neither phase, as the load was still starting.
    const auto idle_end = static_cast<std::uint32_t>(idle.count() / run.ptime_ms);
    r.idle = phase_block(run, 0, idle_end);
    // sent is a count, one more than the last packet's number, so a load that came up after the
    // last packet gives no loaded phase.
    if (loaded_from && *loaded_from < run.sent) {
        r.loaded = phase_block(run, *loaded_from, run.sent);
        r.added_rtt_ms = added_rtt_ms(r.idle.figures.rtt.median_ms, r.loaded->figures.rtt.median_ms);
        if (r.added_rtt_ms) r.grade = bufferbloat_grade(*r.added_rtt_ms);
    }
    return r;
}

bool second_loaded(int t, std::optional<std::uint32_t> loaded_from, int ptime_ms) {
    if (!loaded_from || t < 1) return false;
    // At 20 ms a packet, a loaded_from of 260 stands for 5200 ms: second 6 starts at 5000 and does
    // not count, second 7 starts at 6000 and does.
    return static_cast<std::uint64_t>(t - 1) * 1000 >= static_cast<std::uint64_t>(*loaded_from) * static_cast<std::uint64_t>(ptime_ms);
}

}  // namespace testtool::media
