#pragma once
// What one run of the call quality test measured, from the replies the agent received: the
// fate of every packet in each direction, the figures per direction, the round-trip times and
// the rows of each second. Pure: the run's record in, figures out.
#include <cstdint>
#include <optional>
#include <vector>

namespace testtool::media {

// One reply as the agent received it. Agent times are ns on the agent's clock, peer times ns
// on the peer's; the two clocks are not related.
struct Reply {
    std::uint32_t agent_seq = 0;
    std::int64_t agent_sent = 0;
    std::int64_t peer_received = 0;
    std::int64_t peer_sent = 0;
    std::uint32_t peer_seq = 0;
    std::uint32_t peer_count = 0;
    std::uint32_t peer_map = 0;
    std::int64_t agent_received = 0;
};

// The peer's reply to the close request: its totals for the session, and its map of the
// last packets (bit j: agent sequence sent - 1 - j arrived).
struct PeerTotals {
    std::uint32_t received = 0;
    std::uint32_t answered = 0;
    std::uint32_t map = 0;
};

struct RunRecord {
    std::uint32_t sent = 0;      // media packets sent: agent sequences 0 .. sent - 1
    int ptime_ms = 20;
    std::vector<Reply> replies;  // in the order they arrived
    std::optional<PeerTotals> totals;
};

// What became of one packet. `unknown`: nothing tells whether it reached the peer (yet).
enum class Fate : std::uint8_t { answered, lost_up, lost_down, unknown };

// The fate of each packet. A packet reached the peer when its reply came back or when the
// map of a later reply (or of the close reply) has its bit; it was lost on the way up when
// maps cover it and none has the bit. With `settle`, packets that nothing covers are shared
// out: as many as the gaps in the peer's own reply sequence leave unexplained were lost on
// the way down, the rest on the way up; but without the close reply's totals those sent
// after the last packet answered stay unknown, for nothing came back to tell (a return path
// cut and a path cut both ways look alike from here).
std::vector<Fate> packet_fates(const RunRecord& run, bool settle);

struct DirectionFigures {
    // False when some packets' fate is unknown: then received, lost, loss_pct, max_burst and
    // burst_ratio cover only the packets whose fate is known, and are not to be told.
    bool loss_known = true;
    std::uint32_t received = 0;  // distinct packets that arrived
    std::uint32_t lost = 0;
    double loss_pct = 0;
    std::uint32_t max_burst = 0;
    std::optional<double> burst_ratio;
    std::uint32_t reordered = 0;
    std::uint32_t duplicates = 0;
    std::optional<double> jitter_ms;   // RFC 3550 estimate after the last packet
    std::optional<double> pdv_p99_ms;  // p99 of transit less the direction's minimum transit
    // The worst windows (media_windows.hpp): loss in any 15 s and any 200 ms, jitter in any 15 s.
    std::optional<double> worst_15s_loss_pct, worst_200ms_burst_loss_pct, worst_15s_jitter_ms;
};

struct RttFigures {
    std::optional<double> min_ms, median_ms, p95_ms, max_ms;
};

// One second of the run: the packets sent in it (by their schedule).
struct SecondRow {
    int t = 0;                            // 1 for the first second
    std::optional<double> rtt_ms;         // median round trip of its packets
    std::optional<double> jitter_ms;      // the worse direction's estimate at its end
    std::optional<std::uint32_t> up_lost;   // nullopt when a packet's fate is unknown
    std::optional<std::uint32_t> down_lost;
};

struct Figures {
    std::uint32_t sent = 0;
    bool any_reply = false;
    RttFigures rtt;
    DirectionFigures up;
    DirectionFigures down;
    std::vector<SecondRow> per_second;
};

// The seconds a run of `sent` packets spans: ceil(sent * ptime / 1000).
int seconds_spanned(std::uint32_t sent, int ptime_ms);

// The figures of a finished run (fates settled). A packet whose fate stays unknown makes the
// upload's losses unknown and counts as lost on the way down: nothing came back for it.
Figures analyse(const RunRecord& run);

// The figures of the packets with agent sequences first .. end - 1 (a phase of the run),
// their fates settled with all the run tells.
struct PhaseFigures {
    std::uint32_t sent = 0;
    bool any_reply = false;
    RttFigures rtt;
    DirectionFigures up;
    DirectionFigures down;
};
PhaseFigures analyse_phase(const RunRecord& run, std::uint32_t first, std::uint32_t end);

// The row of second t (1-based) from what has arrived so far; losses only where known, and
// no upload losses for a second with packets that nothing tells of yet.
SecondRow live_row(const RunRecord& run, int t);

}  // namespace testtool::media
