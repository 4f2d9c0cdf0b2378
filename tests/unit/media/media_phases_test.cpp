// A test with a load beside the stream: its split into the idle and the loaded phase, each
// phase's figures from the packets sent in it, the grade of what the busy line adds, and the
// document's blocks.
#include <gtest/gtest.h>

#include "testtool/media/media_phases.hpp"
#include "testtool/media/media_result.hpp"

namespace {

using namespace testtool;
using namespace std::chrono_literals;

constexpr std::int64_t ms = 1000000;

// 15 s at 20 ms: round trips of idle_rtt before `slow_from`, loaded_rtt from it on; the
// answers of `lost_down` never come back (the peer received everything).
media::RunRecord run_of(std::uint32_t slow_from, double idle_rtt, double loaded_rtt, std::uint32_t lost_from,
                        std::uint32_t lost_to) {
    media::RunRecord run;
    run.sent = 750;
    run.ptime_ms = 20;
    for (std::uint32_t i = 0; i < run.sent; ++i) {
        if (i >= lost_from && i < lost_to) continue;
        const std::int64_t sent = (i + 1) * 20 * ms;
        const double rtt = i < slow_from ? idle_rtt : loaded_rtt;
        const std::int64_t up = static_cast<std::int64_t>(rtt * ms / 2);
        run.replies.push_back({.agent_seq = i,
                               .agent_sent = sent,
                               .peer_received = sent + up,
                               .peer_sent = sent + up,
                               .peer_seq = i,
                               .peer_count = i + 1,
                               .peer_map = 0xFFFFFFFFu,
                               .agent_received = sent + static_cast<std::int64_t>(rtt * ms)});
    }
    run.totals = media::PeerTotals{.received = run.sent, .answered = run.sent, .map = 0xFFFFFFFFu};
    return run;
}

media::LoadFigures up_load() {
    media::LoadFigures up;
    up.streams = {4, 0};
    up.up_mbps = 9.5;
    up.seconds = 9.8;
    return up;
}

media::LoadFigures refused_load() {
    media::LoadFigures refused;
    refused.error = "refused";
    return refused;
}

TEST(MediaPhases, TheIdlePhaseIsTheFirstThirdAndAtLeastFiveSeconds) {
    EXPECT_EQ(media::idle_time(15), 5000ms);
    EXPECT_EQ(media::idle_time(20), 6666ms);
    EXPECT_EQ(media::idle_time(60), 20000ms);
    EXPECT_EQ(media::idle_time(5), 5000ms);
    // A second is loaded when its first packet left with the load running (packet 260 at 5.2 s).
    const struct {
        int t;
        std::optional<std::uint32_t> from;
        bool loaded;
    } rows[] = {{5, 260u, false}, {6, 260u, false}, {7, 260u, true}, {15, 260u, true}, {6, 250u, true},
                {15, std::nullopt, false}, {0, 0u, false}};
    for (const auto& r : rows) EXPECT_EQ(media::second_loaded(r.t, r.from, 20), r.loaded) << r.t;
}

TEST(MediaPhases, EachPhaseHasTheFiguresOfItsOwnPackets) {
    // The load ran from packet 260; its queue added 180 ms and lost 10 answers on the way down.
    const media::RunRecord run = run_of(260, 20, 200, 300, 310);
    media::LoadFigures load;
    load.streams = {2, 2};
    load.up_mbps = 9.5;
    load.down_mbps = 48.25;
    load.seconds = 9.8;
    const media::LoadFigures refused = refused_load();
    const media::LoadedResult r = media::loaded_result(run, media::idle_time(15), 260u, media::LoadDirection::both, load);
    EXPECT_EQ(r.idle.figures.sent, 250u);
    EXPECT_DOUBLE_EQ(*r.idle.figures.rtt.median_ms, 20);
    EXPECT_DOUBLE_EQ(r.idle.figures.down.loss_pct, 0);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.loaded->figures.sent, 490u);
    EXPECT_DOUBLE_EQ(*r.loaded->figures.rtt.median_ms, 200);
    EXPECT_EQ(r.loaded->figures.down.lost, 10u);
    EXPECT_EQ(r.loaded->figures.up.lost, 0u);
    EXPECT_TRUE(r.loaded->figures.up.loss_known);
    EXPECT_LT(r.loaded->quality->mos, r.idle.quality->mos);
    EXPECT_DOUBLE_EQ(*r.added_rtt_ms, 180);
    EXPECT_EQ(*r.grade, "C");

    // Little added delay: A+; a load that never ran: no loaded phase, no grade.
    const media::LoadedResult calm = media::loaded_result(run_of(260, 20, 23, 0, 0), 5000ms, 260u,
                                                          media::LoadDirection::up, load);
    EXPECT_EQ(*calm.grade, "A+");
    const media::LoadedResult none = media::loaded_result(run, 5000ms, std::nullopt, media::LoadDirection::up, refused);
    EXPECT_FALSE(none.loaded);
    EXPECT_FALSE(none.added_rtt_ms);
    EXPECT_FALSE(none.grade);
    EXPECT_DOUBLE_EQ(*none.idle.figures.rtt.median_ms, 20);
}

TEST(MediaPhases, TheDocumentCarriesBothPhasesTheLoadAndTheGrade) {
    const media::RunRecord run = run_of(260, 20, 200, 0, 0);
    MediaTestResult result;
    result.figures = media::analyse(run);
    result.quality = media::quality_of(true, result.figures.rtt, result.figures.up, result.figures.down, 20);
    result.up_dscp = {.sent = 46, .received = 0, .changed = true};
    result.loaded = media::loaded_result(run, 5000ms, 260u, media::LoadDirection::up,
                                         up_load());
    const std::string doc = to_json(result);
    EXPECT_NE(doc.find(R"("Dscp":{"Sent":46,"Received":0,"Changed":true}})"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("Idle":{"RttMs":{"Median":20,"P95":20},"Up":{"JitterMs":0,"LossPct":0,"PdvP99Ms":0},)"
                       R"("Down":{"JitterMs":0,"LossPct":0,"PdvP99Ms":0},"Mos":)"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"("Loaded":{"RttMs":{"Median":200,"P95":200},)"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("Load":{"Direction":"up","Streams":4,"UpMbps":9.5,"DownMbps":null,"Seconds":9.8},)"
                       R"("Bufferbloat":{"AddedRttMs":180,"Grade":"C"},"Error":"")"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"("UpLost":0,"DownLost":0,"Loaded":false},{"T":7,)"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("T":15,"RttMs":200,"JitterMs":0,"UpLost":0,"DownLost":0,"Loaded":true})"), std::string::npos)
        << doc;

    // A load that did not start: the loaded phase all null, no grade.
    result.loaded = media::loaded_result(run, 5000ms, std::nullopt, media::LoadDirection::up, refused_load());
    const std::string refused = to_json(result);
    EXPECT_NE(refused.find(R"("Loaded":{"RttMs":{"Median":null,"P95":null},"Up":{"JitterMs":null,"LossPct":null,"PdvP99Ms":null},)"
                           R"("Down":{"JitterMs":null,"LossPct":null,"PdvP99Ms":null},"Mos":null})"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find(R"("Bufferbloat":{"AddedRttMs":null,"Grade":null})"), std::string::npos) << refused;
}

}  // namespace
