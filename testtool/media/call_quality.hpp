#pragma once
// Call quality by the E-model (ITU-T G.107) in the simplified form common for VoIP, for
// G.711 (Ie = 0): R = 93.2 - Id - Ie,eff, and the MOS that follows from R.
#include <optional>
#include <string_view>

namespace testtool::media {

// G.113 Appendix I: G.711's packet-loss robustness with and without loss concealment.
inline constexpr double bpl_with_plc = 25.1;
inline constexpr double bpl_without_plc = 4.3;

// Id for a one-way delay d in ms: 0.024 d + 0.11 (d - 177.3) H(d - 177.3).
double delay_impairment(double d_ms);

// Ie,eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl), with Ie = 0 and Ppl in percent.
double effective_equipment_impairment(double loss_pct, double burst_ratio, double bpl);

// 1 + 0.035 R + R (R - 60)(100 - R) 7e-6 for 0 < R < 100; 1 at and below 0, 4.5 at and above
// 100; never outside 1 to 4.5.
double mos_from_r(double r);

// "good" from 80, "acceptable" from 70, "poor" from 60, else "bad".
std::string_view rating_for(double r);

// The jitter buffer: the larger p99 delay variation of the two directions, clamped to 20 to
// 200 ms.
double jitter_buffer_ms(double pdv_p99_up_ms, double pdv_p99_down_ms);

struct DirectionLoss {
    double loss_pct = 0;
    std::optional<double> burst_ratio;  // nullopt counts as 1 (random loss)
};

struct QualityInput {
    double median_rtt_ms = 0;
    double pdv_p99_up_ms = 0;
    double pdv_p99_down_ms = 0;
    double ptime_ms = 20;
    DirectionLoss up;
    DirectionLoss down;
};

struct Quality {
    double delay_ms = 0;   // d = median RTT / 2 + jitter buffer + ptime
    double buffer_ms = 0;
    double r = 0;          // of the worse direction
    double mos = 0;
    double mos_no_plc = 0;
    std::string_view rating;
};

Quality call_quality(const QualityInput& in);

}  // namespace testtool::media
