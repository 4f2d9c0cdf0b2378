#pragma once
// The two phases of a call quality test with a load beside it: the stream runs idle for its
// first third (at least 5 s), then with the load until its end. Each phase's figures and
// call quality, the load's, and what the busy line adds to the round trip. Pure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "testtool/media/call_quality.hpp"
#include "testtool/media/media_figures.hpp"
#include "testtool/media/media_load.hpp"

namespace testtool::media {

// How long the stream of a test of `seconds` runs before the load starts.
std::chrono::milliseconds idle_time(int seconds);

// The call quality that figures of both directions give; nullopt without any reply. An
// upload whose losses are unknown adds none; the download counts what never came back.
std::optional<Quality> quality_of(bool any_reply, const RttFigures& rtt, const DirectionFigures& up,
                                  const DirectionFigures& down, int ptime_ms);

struct PhaseBlock {
    PhaseFigures figures;
    std::optional<Quality> quality;
};

PhaseBlock phase_block(const RunRecord& run, std::uint32_t first, std::uint32_t end);

struct LoadedResult {
    LoadDirection direction = LoadDirection::none;
    PhaseBlock idle;                     // the packets sent before the load was to start
    std::optional<PhaseBlock> loaded;    // those sent once it ran; nullopt when it never did
    LoadFigures load;
    std::optional<double> added_rtt_ms;  // loaded median RTT less the idle one
    std::optional<std::string_view> grade;
    std::optional<std::uint32_t> loaded_from;  // the first packet sent with the load running
};

// `loaded_from`: the agent sequence sent first once the load ran, nullopt when it did not
// start.
LoadedResult loaded_result(const RunRecord& run, std::chrono::milliseconds idle,
                           std::optional<std::uint32_t> loaded_from, LoadDirection direction,
                           const LoadFigures& load);

// Whether second t (1-based) of the run belongs to the loaded phase: its first packet was
// sent with the load running.
bool second_loaded(int t, std::optional<std::uint32_t> loaded_from, int ptime_ms);

}  // namespace testtool::media
