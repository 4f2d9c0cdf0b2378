#include "testtool/media/media_figures.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "testtool/media/media_stream.hpp"
#include "testtool/media/media_windows.hpp"
#include "wire/rtp_packet.hpp"

namespace testtool::media {
namespace {

constexpr double ns_per_ms = 1e6;

// The second (0-based) in which a packet was due to be sent.
int second_of(std::uint32_t seq, int ptime_ms) {
    return static_cast<int>(static_cast<std::uint64_t>(seq) * static_cast<std::uint64_t>(ptime_ms) / 1000);
}

double rtt_ms(const Reply& r) {
    return static_cast<double>(ns_between(ns_between(r.agent_received, r.agent_sent),
                                          ns_between(r.peer_sent, r.peer_received))) /
           ns_per_ms;
}

// The replies sorted into the two directions' arrival orders.
struct Arrivals {
    std::vector<const Reply*> first_reply;   // per agent sequence, or nullptr
    std::vector<const Reply*> at_peer;       // one per peer sequence, in the peer's order
    std::vector<const Reply*> at_agent;      // every reply, in the agent's order
    std::uint32_t up_duplicates = 0;
    std::uint32_t down_duplicates = 0;
    std::vector<std::uint32_t> peer_order_seqs;   // agent sequences as the peer received them
    std::vector<std::uint32_t> agent_order_seqs;  // peer sequences as the agent received them
};

Arrivals sort_arrivals(const RunRecord& run) {
    Arrivals a;
    a.first_reply.assign(run.sent, nullptr);
    std::unordered_set<std::uint32_t> peer_seqs;
    std::unordered_map<std::uint32_t, std::uint32_t> arrivals_per_seq;  // distinct peer arrivals
    for (const Reply& r : run.replies) {
        if (r.agent_seq >= run.sent) continue;
        a.at_agent.push_back(&r);
        if (!peer_seqs.insert(r.peer_seq).second) {
            ++a.down_duplicates;  // the same reply twice: duplicated on the way down
            continue;
        }
        a.agent_order_seqs.push_back(r.peer_seq);
        a.at_peer.push_back(&r);
        if (a.first_reply[r.agent_seq] == nullptr) a.first_reply[r.agent_seq] = &r;
        // Another reply of the peer to the same packet: it arrived there twice.
        if (arrivals_per_seq[r.agent_seq]++ > 0) ++a.up_duplicates;
    }
    std::sort(a.at_peer.begin(), a.at_peer.end(),
              [](const Reply* x, const Reply* y) { return x->peer_seq < y->peer_seq; });
    for (const Reply* r : a.at_peer) a.peer_order_seqs.push_back(r->agent_seq);
    return a;
}

std::optional<double> worse(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// The worse RFC 3550 estimate over the packets due in seconds before `t` (1-based).
std::optional<double> jitter_up_to(const Arrivals& a, int ptime_ms, int t) {
    InterarrivalJitter up, down;
    for (const Reply* r : a.at_peer) {
        if (second_of(r->agent_seq, ptime_ms) < t) up.add(r->agent_sent, r->peer_received);
    }
    for (const Reply* r : a.at_agent) {
        if (second_of(r->agent_seq, ptime_ms) < t) down.add(r->peer_sent, r->agent_received);
    }
    return worse(up.ms(), down.ms());
}

// Settled: unknown packets count as lost on the way down (nothing came back).
SecondRow row_of(const RunRecord& run, const std::vector<Fate>& fates, const Arrivals& a, int t, bool settled) {
    SecondRow row;
    row.t = t;
    std::vector<double> rtts;
    std::uint32_t up_lost = 0, down_lost = 0;
    bool unknown = false;
    // The packets due in second t: from the first at or after (t - 1) s to the first at t s.
    const auto first_due = [&](int second) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(
            run.sent, (std::uint64_t{static_cast<std::uint32_t>(second)} * 1000 + run.ptime_ms - 1) /
                          static_cast<std::uint64_t>(run.ptime_ms)));
    };
    for (std::uint32_t seq = first_due(t - 1); seq < first_due(t); ++seq) {
        if (fates[seq] == Fate::lost_up) ++up_lost;
        if (fates[seq] == Fate::lost_down || (settled && fates[seq] == Fate::unknown)) ++down_lost;
        if (fates[seq] == Fate::unknown) unknown = true;
        if (a.first_reply[seq] != nullptr) rtts.push_back(rtt_ms(*a.first_reply[seq]));
    }
    row.rtt_ms = percentile(std::move(rtts), 50);
    row.jitter_ms = jitter_up_to(a, run.ptime_ms, t);
    if (!unknown) row.up_lost = up_lost;
    row.down_lost = down_lost;
    return row;
}

std::optional<double> pdv_p99(const std::vector<std::int64_t>& transits) {
    if (transits.empty()) return std::nullopt;
    const std::int64_t least = *std::min_element(transits.begin(), transits.end());
    std::vector<double> variation;
    variation.reserve(transits.size());
    for (std::int64_t t : transits) variation.push_back(static_cast<double>(ns_between(t, least)) / ns_per_ms);
    return percentile(std::move(variation), 99);
}

void fill_windows(DirectionFigures& d, const std::vector<bool>& lost, const std::vector<std::int64_t>& transits, int ptime_ms) {
    d.worst_15s_loss_pct = worst_window_loss_pct(lost, packets_in(15000, ptime_ms));
    d.worst_200ms_burst_loss_pct = worst_window_loss_pct(lost, packets_in(200, ptime_ms));
    d.worst_15s_jitter_ms = worst_window_jitter_ms(transits, packets_in(15000, ptime_ms));
}

void fill_loss(DirectionFigures& d, const std::vector<bool>& lost, bool known) {
    d.loss_known = known;
    const LossPattern p = loss_pattern(lost);
    d.received = static_cast<std::uint32_t>(p.received);
    d.lost = static_cast<std::uint32_t>(p.lost);
    d.loss_pct = lost.empty() ? 0 : 100.0 * static_cast<double>(p.lost) / static_cast<double>(lost.size());
    d.max_burst = static_cast<std::uint32_t>(p.max_burst);
    d.burst_ratio = p.burst_ratio;
}

}  // namespace

std::vector<Fate> packet_fates(const RunRecord& run, bool settle) {
    const std::uint32_t n = run.sent;
    std::vector<std::uint8_t> answered(n), reached(n), covered(n);
    const auto cover = [&](std::uint64_t seq, std::uint32_t map) {
        for (std::uint64_t j = 0; j < rtp::map_bits && j < seq; ++j) {
            const std::uint64_t x = seq - 1 - j;
            if (x >= n) continue;
            covered[x] = 1;
            if ((map >> j) & 1U) reached[x] = 1;
        }
    };
    std::unordered_set<std::uint32_t> peer_seqs;
    std::uint64_t replies_sent = 0;  // by the peer, as far as its sequence tells
    std::uint64_t told_until = 0;    // packets before this one: sent before the last answered
    for (const Reply& r : run.replies) {
        if (r.agent_seq >= n) continue;
        told_until = std::max<std::uint64_t>(told_until, std::uint64_t{r.agent_seq} + 1);
        answered[r.agent_seq] = reached[r.agent_seq] = covered[r.agent_seq] = 1;
        cover(r.agent_seq, r.peer_map);
        peer_seqs.insert(r.peer_seq);
        replies_sent = std::max<std::uint64_t>(replies_sent, std::uint64_t{r.peer_seq} + 1);
    }
    if (run.totals) {
        cover(n, run.totals->map);
        replies_sent = std::max<std::uint64_t>(replies_sent, run.totals->answered);
        told_until = n;
    }

    std::vector<Fate> fates(n, Fate::unknown);
    std::uint64_t known_lost_down = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
        if (answered[x]) {
            fates[x] = Fate::answered;
        } else if (reached[x]) {
            fates[x] = Fate::lost_down;
            ++known_lost_down;
        } else if (covered[x]) {
            fates[x] = Fate::lost_up;
        }
    }
    if (!settle) return fates;
    // Replies the peer sent that never came: those not yet tied to a packet went to packets
    // that nothing covers.
    const std::uint64_t missing = replies_sent - std::min<std::uint64_t>(replies_sent, peer_seqs.size());
    std::uint64_t unexplained = missing > known_lost_down ? missing - known_lost_down : 0;
    for (std::uint64_t x = 0; x < told_until; ++x) {
        Fate& f = fates[x];
        if (f != Fate::unknown) continue;
        if (unexplained > 0) {
            f = Fate::lost_down;
            --unexplained;
        } else {
            f = Fate::lost_up;
        }
    }
    return fates;
}

int seconds_spanned(std::uint32_t sent, int ptime_ms) {
    const std::uint64_t ms = static_cast<std::uint64_t>(sent) * static_cast<std::uint64_t>(ptime_ms);
    return static_cast<int>((ms + 999) / 1000);
}

namespace {

// The round trips, losses, jitter and delay variation of the packets whose fates are given
// and whose replies the arrivals hold.
void measure(const Arrivals& a, const std::vector<Fate>& fates, int ptime_ms, RttFigures& rtt, DirectionFigures& up,
             DirectionFigures& down) {
    std::vector<double> rtts;
    for (const Reply* r : a.first_reply) {
        if (r != nullptr) rtts.push_back(rtt_ms(*r));
    }
    if (!rtts.empty()) {
        rtt.min_ms = *std::min_element(rtts.begin(), rtts.end());
        rtt.max_ms = *std::max_element(rtts.begin(), rtts.end());
        rtt.median_ms = percentile(rtts, 50);
        rtt.p95_ms = percentile(std::move(rtts), 95);
    }

    std::vector<bool> up_lost, down_lost;
    up_lost.reserve(fates.size());
    bool unknown = false;
    for (Fate fate : fates) {
        if (fate == Fate::unknown) {
            unknown = true;
        } else {
            up_lost.push_back(fate == Fate::lost_up);
        }
        if (fate != Fate::lost_up) down_lost.push_back(fate != Fate::answered);
    }
    fill_loss(up, up_lost, !unknown);
    fill_loss(down, down_lost, true);
    up.duplicates = a.up_duplicates;
    down.duplicates = a.down_duplicates;
    up.reordered = static_cast<std::uint32_t>(reordered(a.peer_order_seqs));
    down.reordered = static_cast<std::uint32_t>(reordered(a.agent_order_seqs));

    InterarrivalJitter up_jitter, down_jitter;
    std::vector<std::int64_t> up_transits, down_transits;
    for (const Reply* r : a.at_peer) {
        up_jitter.add(r->agent_sent, r->peer_received);
        up_transits.push_back(ns_between(r->peer_received, r->agent_sent));
    }
    for (const Reply* r : a.at_agent) {
        down_jitter.add(r->peer_sent, r->agent_received);
        down_transits.push_back(ns_between(r->agent_received, r->peer_sent));
    }
    up.jitter_ms = up_jitter.ms();
    down.jitter_ms = down_jitter.ms();
    up.pdv_p99_ms = pdv_p99(up_transits);
    down.pdv_p99_ms = pdv_p99(down_transits);
    fill_windows(up, up_lost, up_transits, ptime_ms);
    fill_windows(down, down_lost, down_transits, ptime_ms);
}

}  // namespace

Figures analyse(const RunRecord& run) {
    Figures f;
    f.sent = run.sent;
    const std::vector<Fate> fates = packet_fates(run, true);
    const Arrivals a = sort_arrivals(run);
    f.any_reply = !a.at_agent.empty();
    measure(a, fates, run.ptime_ms, f.rtt, f.up, f.down);

    const int seconds = seconds_spanned(run.sent, run.ptime_ms);
    for (int t = 1; t <= seconds; ++t) f.per_second.push_back(row_of(run, fates, a, t, true));
    return f;
}

SecondRow live_row(const RunRecord& run, int t) {
    SecondRow row = row_of(run, packet_fates(run, false), sort_arrivals(run), t, false);
    // Before the first reply nothing tells which way packets are lost.
    if (run.replies.empty()) row.up_lost = row.down_lost = std::nullopt;
    return row;
}

PhaseFigures analyse_phase(const RunRecord& run, std::uint32_t first, std::uint32_t end) {
    end = std::min(end, run.sent);
    first = std::min(first, end);
    // Fates from the whole run: the maps of later packets tell of earlier ones.
    const std::vector<Fate> all = packet_fates(run, true);
    RunRecord part;
    part.sent = run.sent;
    part.ptime_ms = run.ptime_ms;
    for (const Reply& r : run.replies) {
        if (r.agent_seq >= first && r.agent_seq < end) part.replies.push_back(r);
    }
    const Arrivals a = sort_arrivals(part);
    PhaseFigures p;
    p.sent = end - first;
    p.any_reply = !a.at_agent.empty();
    measure(a, std::vector<Fate>(all.begin() + first, all.begin() + end), run.ptime_ms, p.rtt, p.up, p.down);
    return p;
}

}  // namespace testtool::media
