/*
 * Turns delay and loss into an R score, a MOS and a rating. call_quality first sizes the jitter
 * buffer, since the delay includes it. The resulting impairment is then used twice, with and
 * without loss concealment.
 */
#include "testtool/media/call_quality.hpp"

#include <algorithm>

namespace testtool::media {
namespace {

constexpr double r_base = 93.2;
constexpr double min_buffer_ms = 20;
constexpr double max_buffer_ms = 200;

double r_for(double id, const DirectionLoss& up, const DirectionLoss& down, double bpl) {
    // Impairments are compared, not loss rates, because burstiness counts too.
    const double worse = std::max(
        effective_equipment_impairment(up.loss_pct, up.burst_ratio.value_or(1.0), bpl),
        effective_equipment_impairment(down.loss_pct, down.burst_ratio.value_or(1.0), bpl));
    return r_base - id - worse;
}

}  // namespace

double delay_impairment(double d_ms) {
    // At 200 ms: 4.8 + 0.11 * 22.7 = about 7.3.
    const double id = 0.024 * d_ms;
    return d_ms > 177.3 ? id + 0.11 * (d_ms - 177.3) : id;
}

double effective_equipment_impairment(double loss_pct, double burst_ratio, double bpl) {
    if (loss_pct <= 0) return 0;
    return 95.0 * loss_pct / (loss_pct / burst_ratio + bpl);
}

double mos_from_r(double r) {
    if (r <= 0) return 1.0;
    if (r >= 100) return 4.5;
    // The cubic dips just under 1 for small r (about 0.99 at r = 5), hence the clamp.
    const double mos = 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
    return std::clamp(mos, 1.0, 4.5);
}

std::string_view rating_for(double r) {
    if (r >= 80) return "good";
    if (r >= 70) return "acceptable";
    if (r >= 60) return "poor";
    return "bad";
}

double jitter_buffer_ms(double pdv_p99_up_ms, double pdv_p99_down_ms) {
    return std::clamp(std::max(pdv_p99_up_ms, pdv_p99_down_ms), min_buffer_ms, max_buffer_ms);
}

Quality call_quality(const QualityInput& in) {
    Quality q;
    q.buffer_ms = jitter_buffer_ms(in.pdv_p99_up_ms, in.pdv_p99_down_ms);
    // Half the round trip stands for one way: 40 / 2 + 20 + 20 = 60 ms.
    q.delay_ms = in.median_rtt_ms / 2 + q.buffer_ms + in.ptime_ms;
    const double id = delay_impairment(q.delay_ms);
    q.r = r_for(id, in.up, in.down, bpl_with_plc);
    q.mos = mos_from_r(q.r);
    q.mos_no_plc = mos_from_r(r_for(id, in.up, in.down, bpl_without_plc));
    q.rating = rating_for(q.r);
    return q;
}

}  // namespace testtool::media
