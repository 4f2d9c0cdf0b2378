/*
 * Subtracts the idle round trip from the loaded one and grades the difference.
 */
#include "testtool/media/bufferbloat.hpp"

#include <array>
#include <utility>

namespace testtool::media {

std::optional<double> added_rtt_ms(std::optional<double> idle_median_ms, std::optional<double> loaded_median_ms) {
    if (!idle_median_ms || !loaded_median_ms) return std::nullopt;
    return *loaded_median_ms - *idle_median_ms;
}

std::string_view bufferbloat_grade(double added) {
    constexpr std::array<std::pair<double, std::string_view>, 5> bands{{
        {5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}}};
    // The first bound above the value wins, so the bounds must ascend: 30 fails 30 < 30 and gets
    // "B".
    for (const auto& [below, grade] : bands) {
        if (added < below) return grade;
    }
    return "F";
}

}  // namespace testtool::media
