#pragma once
// The call quality test's document and its progress lines, as compact JSON in the escaping
// of the probes' documents. Figures that could not be measured are written as null.
#include <optional>
#include <string>

#include "testtool/media/call_quality.hpp"
#include "testtool/media/media_figures.hpp"

namespace testtool {

inline constexpr const char* no_media_path = "no media path";

struct MediaTestResult {
    media::Figures figures;
    std::optional<media::Quality> quality;  // nullopt: no reply came back at all
    std::optional<double> sender_jitter_ms;
    std::string error;                      // empty unless the test ended early
};

// {"Sent":..,"RttMs":{..},"Up":{..},"Down":{..},"Quality":{..},"PerSecond":[..],
//  "SenderJitterMs":..,"Error":".."}
std::string to_json(const MediaTestResult& result);

// One row of PerSecond: {"T":..,"RttMs":..,"JitterMs":..,"UpLost":..,"DownLost":..}.
std::string to_json(const media::SecondRow& row);

}  // namespace testtool
