#pragma once
// The bufferbloat grade: how much a busy line adds to the round trip, on the usual scale of
// latency-under-load tests. Contiguous bands: A+ under 5 ms, A under 30, B under 60, C under
// 200, D under 400, F from 400 (a negative addition counts as none).
#include <optional>
#include <string_view>

namespace testtool::media {

// Loaded median RTT less the idle median RTT, in ms; null when either is unknown.
std::optional<double> added_rtt_ms(std::optional<double> idle_median_ms, std::optional<double> loaded_median_ms);

std::string_view bufferbloat_grade(double added_rtt_ms);

}  // namespace testtool::media
