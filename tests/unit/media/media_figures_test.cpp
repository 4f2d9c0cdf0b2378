// The figures of a run, from streams that went through the real peer-side reflector in this
// process over a simulated path whose losses, duplicates, late packets and delays are given
// per direction: each is found in the direction where it happened, and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "peer/media_reflector.hpp"
#include "testtool/media/media_figures.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
using namespace std::chrono_literals;
using testtool::media::Fate;
using testtool::media::Reply;
using testtool::media::RunRecord;

constexpr std::int64_t ms = 1000000;
constexpr std::int64_t hold = ms / 10;  // the peer's hold time in this simulation
constexpr std::size_t size = 172;

// What the simulated path does, per agent sequence. "Late" holds a packet back by 45 ms, past
// the two packets after it; down-direction rules apply to the answer of a packet's first copy.
struct Path {
    std::int64_t up = 10 * ms, down = 15 * ms;
    std::set<std::uint32_t> lost_up, lost_down, dup_up, dup_down, late_up, late_down;
    std::map<std::uint32_t, std::int64_t> extra_up;  // added delay on the way up
    bool lose_close = false;
};

struct Event {
    std::int64_t at;
    std::string datagram;
};

void by_time(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
}

// Sends n packets at 20 ms intervals through the path and the reflector; the record as the
// agent would have kept it.
RunRecord simulate(std::uint32_t n, const Path& path) {
    testpeer::MediaSettings settings;
    settings.port = 5004;
    settings.secret.fill(7);
    testpeer::MediaReflector peer(settings);
    const platform::SocketAddress agent{platform::IpAddress::v4_of(192, 0, 2, 10), 40000};
    const testpeer::Clock::time_point base = testpeer::Clock::now();
    const auto at = [&](std::int64_t ns) { return base + std::chrono::nanoseconds(ns); };

    const auto opened = peer.on_datagram(rtcp::encode(rtcp::Open{.ssrc = 1}, rtcp::agent_cname), agent, at(0));
    EXPECT_TRUE(opened);
    rtp::Probe probe;
    probe.cookie = std::get<rtcp::Open>(*rtcp::decode(*opened)).cookie;

    std::vector<Event> up;
    for (std::uint32_t i = 0; i < n; ++i) {
        probe.agent_seq = i;
        probe.agent_sent_ns = static_cast<std::uint64_t>((i + 1) * 20 * ms);
        if (path.lost_up.contains(i)) continue;
        std::int64_t arrives = (i + 1) * 20 * ms + path.up + (path.late_up.contains(i) ? 45 * ms : 0);
        if (auto e = path.extra_up.find(i); e != path.extra_up.end()) arrives += e->second;
        up.push_back({arrives, rtp::encode(probe, size)});
        if (path.dup_up.contains(i)) up.push_back({arrives + ms, rtp::encode(probe, size)});
    }
    by_time(up);

    std::vector<Event> down;
    std::set<std::uint32_t> answered_once;
    for (const Event& e : up) {
        auto answer = peer.on_datagram(e.datagram, agent, at(e.at));
        EXPECT_TRUE(answer);
        const std::uint32_t seq = rtp::decode(*answer)->probe.agent_seq;
        const bool first = answered_once.insert(seq).second;
        if (first && path.lost_down.contains(seq)) continue;
        const std::int64_t arrives = e.at + hold + path.down + (first && path.late_down.contains(seq) ? 45 * ms : 0);
        down.push_back({arrives, *answer});
        if (first && path.dup_down.contains(seq)) down.push_back({arrives + ms, *answer});
    }
    by_time(down);

    RunRecord run;
    run.sent = n;
    run.ptime_ms = 20;
    for (const Event& e : down) {
        const rtp::Packet p = *rtp::decode(e.datagram);
        run.replies.push_back(Reply{
            .agent_seq = p.probe.agent_seq,
            .agent_sent = static_cast<std::int64_t>(p.probe.agent_sent_ns),
            .peer_received = static_cast<std::int64_t>(p.reflection.peer_received_ns),
            .peer_sent = static_cast<std::int64_t>(p.reflection.peer_received_ns) + hold,
            .peer_seq = p.reflection.peer_seq,
            .peer_count = p.reflection.peer_count,
            .peer_map = p.reflection.peer_map,
            .agent_received = e.at,
        });
    }
    const auto closed = peer.on_datagram(rtcp::encode(rtcp::Close{.ssrc = 1, .cookie = probe.cookie, .sent = n}, rtcp::agent_cname),
                                         agent, at((n + 10) * 20 * ms));
    EXPECT_TRUE(closed);
    if (closed && !path.lose_close) {
        const auto r = std::get<rtcp::Close>(*rtcp::decode(*closed));
        run.totals = testtool::media::PeerTotals{.received = r.peer_received, .answered = r.peer_answered, .map = r.peer_map};
    }
    return run;
}

TEST(MediaFigures, CleanPath) {
    const auto f = testtool::media::analyse(simulate(100, {}));
    EXPECT_EQ(f.sent, 100u);
    EXPECT_TRUE(f.any_reply);
    for (const auto* d : {&f.up, &f.down}) {
        EXPECT_EQ(d->received, 100u);
        EXPECT_EQ(d->lost, 0u);
        EXPECT_EQ(d->loss_pct, 0);
        EXPECT_EQ(d->max_burst, 0u);
        EXPECT_EQ(d->burst_ratio, 1.0);
        EXPECT_EQ(d->reordered, 0u);
        EXPECT_EQ(d->duplicates, 0u);
        EXPECT_EQ(d->jitter_ms, 0.0);
        EXPECT_EQ(d->pdv_p99_ms, 0.0);
    }
    // 10 ms up, 15 down; the peer's hold does not count.
    EXPECT_EQ(f.rtt.min_ms, 25.0);
    EXPECT_EQ(f.rtt.median_ms, 25.0);
    EXPECT_EQ(f.rtt.max_ms, 25.0);
    ASSERT_EQ(f.per_second.size(), 2u);
    EXPECT_EQ(f.per_second[1].t, 2);
    EXPECT_EQ(f.per_second[1].rtt_ms, 25.0);
    EXPECT_EQ(f.per_second[1].up_lost, 0u);
}

TEST(MediaFigures, LossesAreToldApartByDirectionAndSecond) {
    Path path;
    path.lost_up = {3, 10, 11, 12, 70};
    path.lost_down = {5, 20, 60, 61};
    const auto f = testtool::media::analyse(simulate(100, path));
    EXPECT_EQ(f.up.lost, 5u);
    EXPECT_EQ(f.up.received, 95u);
    EXPECT_EQ(f.up.loss_pct, 5.0);
    EXPECT_EQ(f.up.max_burst, 3u);
    EXPECT_EQ(f.down.lost, 4u);
    EXPECT_EQ(f.down.received, 91u);
    EXPECT_NEAR(f.down.loss_pct, 400.0 / 95, 1e-9);
    EXPECT_EQ(f.down.max_burst, 2u);
    // Up, in sequence order: losses after a received packet 3 of 94 (p), arrivals after a
    // lost packet 3 of 5 (q).
    EXPECT_NEAR(*f.up.burst_ratio, 1 / (3.0 / 94 + 3.0 / 5), 1e-9);
    ASSERT_EQ(f.per_second.size(), 2u);
    EXPECT_EQ(f.per_second[0].up_lost, 4u);
    EXPECT_EQ(f.per_second[0].down_lost, 2u);
    EXPECT_EQ(f.per_second[1].up_lost, 1u);
    EXPECT_EQ(f.per_second[1].down_lost, 2u);
    EXPECT_EQ(f.up.duplicates + f.down.duplicates + f.up.reordered + f.down.reordered, 0u);
}

TEST(MediaFigures, DuplicatesAndReorderingAreCountedWhereTheyHappened) {
    struct Case {
        const char* name;
        Path path;
        std::uint32_t up_dup, down_dup, up_late, down_late;
    };
    Path up_only;
    up_only.dup_up = {7, 40};
    up_only.late_up = {15};
    Path down_only;
    down_only.dup_down = {9};
    down_only.late_down = {30, 80};
    Path both = up_only;
    both.dup_down = down_only.dup_down;
    both.late_down = down_only.late_down;
    for (const Case& c : {Case{"up", up_only, 2, 0, 1, 0}, Case{"down", down_only, 0, 1, 0, 2},
                          Case{"both", both, 2, 1, 1, 2}}) {
        SCOPED_TRACE(c.name);
        const auto f = testtool::media::analyse(simulate(100, c.path));
        EXPECT_EQ(f.up.duplicates, c.up_dup);
        EXPECT_EQ(f.down.duplicates, c.down_dup);
        EXPECT_EQ(f.up.reordered, c.up_late);
        EXPECT_EQ(f.down.reordered, c.down_late);
        EXPECT_EQ(f.up.lost + f.down.lost, 0u);
        EXPECT_EQ(f.up.received, 100u);
        EXPECT_EQ(f.down.received, 100u);
    }
}

TEST(MediaFigures, JitterAndDelayVariationPerDirection) {
    // Every other packet 4 ms slower on the way up: |D| = 4 each time, J -> 4 (1 - (15/16)^99).
    Path path;
    for (std::uint32_t i = 1; i < 100; i += 2) path.extra_up[i] = 4 * ms;
    const auto f = testtool::media::analyse(simulate(100, path));
    double expected = 0;
    for (int i = 0; i < 99; ++i) expected += (4 - expected) / 16;
    EXPECT_NEAR(*f.up.jitter_ms, expected, 1e-9);
    EXPECT_NEAR(*f.up.pdv_p99_ms, 4, 1e-9);
    EXPECT_EQ(f.down.jitter_ms, 0.0);
    EXPECT_EQ(f.down.pdv_p99_ms, 0.0);
    EXPECT_EQ(f.rtt.min_ms, 25.0);
    EXPECT_EQ(f.rtt.max_ms, 29.0);
    // The first second's row holds the estimate after its own 50 packets.
    double after_fifty = 0;
    for (int i = 0; i < 49; ++i) after_fifty += (4 - after_fifty) / 16;
    EXPECT_NEAR(*f.per_second[0].jitter_ms, after_fifty, 1e-9);
}

TEST(MediaFigures, TheCloseAnswerSettlesTheLastPackets) {
    Path lost_up_at_end;
    lost_up_at_end.lost_up = {97, 98, 99};
    Path lost_down_at_end;
    lost_down_at_end.lost_down = {97, 98, 99};
    for (const Path* p : {&lost_up_at_end, &lost_down_at_end}) {
        const bool up = p == &lost_up_at_end;
        SCOPED_TRACE(up ? "up" : "down");
        const RunRecord run = simulate(100, *p);
        ASSERT_TRUE(run.totals);
        // While the run goes on nothing tells what became of them.
        RunRecord so_far = run;
        so_far.totals.reset();
        const auto live = testtool::media::packet_fates(so_far, false);
        EXPECT_EQ(std::count(live.begin(), live.end(), Fate::unknown), 3);
        const auto f = testtool::media::analyse(run);
        EXPECT_EQ(f.up.lost, up ? 3u : 0u);
        EXPECT_EQ(f.down.lost, up ? 0u : 3u);
        EXPECT_EQ((up ? f.up : f.down).max_burst, 3u);
    }
    // Without the close answer, nothing tells what became of the packets after the last one
    // answered: the upload's losses are unknown, and the download counts them as never come
    // back.
    Path no_close = lost_up_at_end;
    no_close.lose_close = true;
    const auto f = testtool::media::analyse(simulate(100, no_close));
    EXPECT_FALSE(f.up.loss_known);
    EXPECT_TRUE(f.down.loss_known);
    EXPECT_EQ(f.down.lost, 3u);
    EXPECT_EQ(f.per_second[1].up_lost, std::nullopt);
    EXPECT_EQ(f.per_second[1].down_lost, 3u);
    EXPECT_EQ(f.per_second[0].up_lost, 0u);
}

// Every packet from the fourth on lost one way, with or without the close exchange's
// totals, and a long burst lost on the way out before the last packet answered.
TEST(MediaFigures, APathCutFromAPacketOn) {
    std::set<std::uint32_t> from_3;
    for (std::uint32_t i = 3; i < 100; ++i) from_3.insert(i);
    std::set<std::uint32_t> burst;
    for (std::uint32_t i = 10; i < 50; ++i) burst.insert(i);
    const auto path = [](std::set<std::uint32_t> lost_up, std::set<std::uint32_t> lost_down, bool lose_close) {
        Path p;
        p.lost_up = std::move(lost_up);
        p.lost_down = std::move(lost_down);
        p.lose_close = lose_close;
        return p;
    };
    struct Case {
        const char* name;
        Path path;
        std::optional<std::uint32_t> up_lost;  // nullopt: unknown
        std::uint32_t down_lost;
        std::optional<std::uint32_t> first_row_up_lost, second_row_up_lost;
        std::uint32_t first_row_down_lost, second_row_down_lost;
    };
    const Case cases[] = {
        // Nothing came back, not even the totals: the upload is unknown.
        {"return path cut", path({}, from_3, true), std::nullopt, 97, std::nullopt, std::nullopt, 47, 50},
        // The totals came: the peer received everything.
        {"return path cut but for the close", path({}, from_3, false), 0, 97, 0, 0, 47, 50},
        // The totals came: the peer received nothing from the fourth packet on.
        {"way out cut but for the close", path(from_3, {}, false), 97, 0, 47, 50, 0, 0},
        // From here this looks just like the return path cut.
        {"way out cut", path(from_3, {}, true), std::nullopt, 97, std::nullopt, std::nullopt, 47, 50},
        // Past the maps' 32 packets, but before the last answer: the peer's sequence tells.
        {"a burst out before the last answer", path(burst, {}, true), 40, 0, 40, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = testtool::media::analyse(simulate(100, c.path));
        EXPECT_EQ(f.up.loss_known, c.up_lost.has_value());
        if (c.up_lost) {
            EXPECT_EQ(f.up.lost, *c.up_lost);
        }
        EXPECT_EQ(f.down.lost, c.down_lost);
        EXPECT_EQ(f.down.received, 100 - c.down_lost - c.up_lost.value_or(0));
        ASSERT_EQ(f.per_second.size(), 2u);
        EXPECT_EQ(f.per_second[0].up_lost, c.first_row_up_lost);
        EXPECT_EQ(f.per_second[1].up_lost, c.second_row_up_lost);
        EXPECT_EQ(f.per_second[0].down_lost, c.first_row_down_lost);
        EXPECT_EQ(f.per_second[1].down_lost, c.second_row_down_lost);
        // While it ran, the rows told of no losses either way for what nothing told of.
        RunRecord live = simulate(100, c.path);
        live.totals.reset();
        const auto row = testtool::media::live_row(live, 2);
        if (!c.up_lost || c.second_row_up_lost.value_or(0) > 0) {
            EXPECT_EQ(row.up_lost, std::nullopt);
            EXPECT_EQ(row.down_lost, 0u);
        }
    }
}

TEST(MediaFigures, NothingCameBack) {
    RunRecord run;
    run.sent = 150;
    const auto f = testtool::media::analyse(run);
    EXPECT_FALSE(f.any_reply);
    EXPECT_EQ(f.rtt.median_ms, std::nullopt);
    EXPECT_EQ(f.up.jitter_ms, std::nullopt);
    EXPECT_EQ(f.per_second.size(), 3u);
    EXPECT_EQ(testtool::media::live_row(run, 1).up_lost, std::nullopt);
    EXPECT_EQ(testtool::media::seconds_spanned(166, 30), 5);
    EXPECT_EQ(testtool::media::seconds_spanned(0, 20), 0);
}

}  // namespace

namespace {

// The worst windows of a 20-s run: a burst in one direction and a stretch of jitter show in
// that direction's worst 200 ms and worst 15 s, the other direction stays clean.
TEST(MediaFigures, WorstWindowsPerDirection) {
    Path path;
    path.lost_up = {300, 301, 302, 900};  // a burst of 3 in 200 ms, then one more
    for (std::uint32_t i = 600; i < 700; i += 2) path.extra_up[i] = 8 * ms;
    const auto f = testtool::media::analyse(simulate(1000, path));
    EXPECT_DOUBLE_EQ(*f.up.worst_200ms_burst_loss_pct, 30.0);
    EXPECT_DOUBLE_EQ(*f.up.worst_15s_loss_pct, 100.0 * 4 / 750);  // packets 300 to 900 fit in 750
    EXPECT_DOUBLE_EQ(*f.down.worst_15s_loss_pct, 0.0);
    EXPECT_DOUBLE_EQ(*f.down.worst_200ms_burst_loss_pct, 0.0);
    // 50 packets 8 ms late on the way up: 100 differences of 8 ms, all in one window of 750.
    EXPECT_NEAR(*f.up.worst_15s_jitter_ms, 8.0 * 100 / 750, 1e-6);
    EXPECT_DOUBLE_EQ(*f.down.worst_15s_jitter_ms, 0.0);
}

}  // namespace
