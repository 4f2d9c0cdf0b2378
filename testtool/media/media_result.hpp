#pragma once
// The call quality test's document and its progress lines, as compact JSON in the escaping
// of the probes' documents. Figures that could not be measured are written as null.
#include <optional>
#include <string>

#include "testtool/media/call_quality.hpp"
#include "testtool/media/dscp_verdict.hpp"
#include "testtool/media/media_figures.hpp"
#include "testtool/media/media_phases.hpp"

namespace testtool {

inline constexpr const char* no_media_path = "no media path";

struct MediaTestResult {
    media::Figures figures;
    std::optional<media::Quality> quality;  // nullopt: no reply came back at all
    std::optional<double> sender_jitter_ms;
    std::string error;                      // empty unless the test ended early
    int ptime_ms = 20;
    media::DscpVerdict up_dscp;
    media::DscpVerdict down_dscp;
    std::optional<media::LoadedResult> loaded;  // a test with a load beside the stream
};

// {"Sent":..,"RttMs":{..},"Up":{..,"Dscp":{..}},"Down":{..},"Quality":{..},"PerSecond":[..],
//  "SenderJitterMs":..,"Error":".."}; with a load also "Idle", "Loaded" (each {"RttMs":
// {"Median","P95"},"Up":{"JitterMs","LossPct","PdvP99Ms"},"Down":{..},"Mos"}), "Load" and
// "Bufferbloat", and rows that say whether they were "Loaded".
std::string to_json(const MediaTestResult& result);

// One row of PerSecond: {"T":..,"RttMs":..,"JitterMs":..,"UpLost":..,"DownLost":..}, and
// "Loaded" when given.
std::string to_json(const media::SecondRow& row, std::optional<bool> loaded = std::nullopt);

}  // namespace testtool
