// The call quality test's document and progress lines, byte for byte.
#include <gtest/gtest.h>

#include "testtool/media/media_result.hpp"

namespace {

using namespace testtool;

media::DirectionFigures direction(std::uint32_t received, std::uint32_t lost, double jitter) {
    media::DirectionFigures d;
    d.received = received;
    d.lost = lost;
    d.loss_pct = 100.0 * lost / (received + lost);
    d.max_burst = lost > 0 ? 2 : 0;
    d.burst_ratio = lost > 0 ? 1.6667 : 1.0;
    d.reordered = 1;
    d.duplicates = 0;
    d.jitter_ms = jitter;
    d.pdv_p99_ms = 7.126;
    d.worst_15s_loss_pct = lost > 0 ? 4.1333 : 0.0;
    d.worst_200ms_burst_loss_pct = lost > 0 ? 20.0 : 0.0;
    d.worst_15s_jitter_ms = 2 * jitter;
    return d;
}

TEST(MediaResult, DocumentWithFigures) {
    MediaTestResult r;
    r.figures.sent = 100;
    r.figures.any_reply = true;
    r.figures.rtt = {.min_ms = 20.004, .median_ms = 21.5, .p95_ms = 30.0, .max_ms = 45.999};
    r.figures.up = direction(97, 3, 1.234);
    r.figures.down = direction(97, 0, 0.5);
    r.figures.per_second = {{.t = 1, .rtt_ms = 21.25, .jitter_ms = 1.1, .up_lost = 2, .down_lost = 0},
                            {.t = 2, .rtt_ms = std::nullopt, .jitter_ms = 1.2, .up_lost = 1, .down_lost = 0}};
    r.quality = media::Quality{.delay_ms = 50.75, .buffer_ms = 20, .r = 84.98893, .mos = 4.197774,
                               .mos_no_plc = 3.194859, .rating = "good"};
    r.sender_jitter_ms = 0.0123;
    EXPECT_EQ(to_json(r),
              R"({"Sent":100,"RttMs":{"Min":20,"Median":21.5,"P95":30,"Max":46},)"
              R"("Up":{"Received":97,"Lost":3,"LossPct":3,"MaxBurst":2,"BurstR":1.67,"Reordered":1,"Duplicates":0,"JitterMs":1.23,"PdvP99Ms":7.13,)"
              R"("Worst15sLossPct":4.13,"Worst200msBurstLossPct":20,"Worst15sJitterMs":2.47,"Dscp":{"Sent":null,"Received":null,"Changed":null}},)"
              R"("Down":{"Received":97,"Lost":0,"LossPct":0,"MaxBurst":0,"BurstR":1,"Reordered":1,"Duplicates":0,"JitterMs":0.5,"PdvP99Ms":7.13,)"
              R"("Worst15sLossPct":0,"Worst200msBurstLossPct":0,"Worst15sJitterMs":1,"Dscp":{"Sent":null,"Received":null,"Changed":null}},)"
              R"("Quality":{"DelayMs":50.75,"BufferMs":20,"R":85,"Mos":4.2,"MosNoPlc":3.19,"Rating":"good"},)"
              R"("PerSecond":[{"T":1,"RttMs":21.25,"JitterMs":1.1,"UpLost":2,"DownLost":0},)"
              R"({"T":2,"RttMs":null,"JitterMs":1.2,"UpLost":1,"DownLost":0}],)"
              R"("SenderJitterMs":0.01,"Error":""})");
    EXPECT_EQ(to_json(r.figures.per_second[1]), R"({"T":2,"RttMs":null,"JitterMs":1.2,"UpLost":1,"DownLost":0})");
}

TEST(MediaResult, AnUploadWhoseLossesAreUnknownIsNullWhereItCouldNotBeMeasured) {
    MediaTestResult r;
    r.figures.sent = 100;
    r.figures.any_reply = true;
    r.figures.up = direction(3, 0, 1.234);
    r.figures.up.loss_known = false;
    r.figures.down = direction(3, 97, 0.5);
    r.figures.per_second = {{.t = 1, .rtt_ms = 21.25, .jitter_ms = 1.1, .up_lost = std::nullopt, .down_lost = 47}};
    r.quality = media::Quality{.rating = "bad"};
    const std::string doc = to_json(r);
    EXPECT_NE(doc.find(R"("Up":{"Received":null,"Lost":null,"LossPct":null,"MaxBurst":null,"BurstR":null,"Reordered":1,"Duplicates":0,"JitterMs":1.23,"PdvP99Ms":7.13,)"
                       R"("Worst15sLossPct":null,"Worst200msBurstLossPct":null,"Worst15sJitterMs":2.47,"Dscp":{"Sent":null,"Received":null,"Changed":null}},)"
                       R"("Down":{"Received":3,"Lost":97,"LossPct":97,"MaxBurst":2,)"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"("PerSecond":[{"T":1,"RttMs":21.25,"JitterMs":1.1,"UpLost":null,"DownLost":47}])"), std::string::npos) << doc;
}

TEST(MediaResult, NoMediaPathLeavesWhatIsUnknownNull) {
    MediaTestResult r;
    r.figures.sent = 150;
    r.figures.per_second = {{.t = 1, .rtt_ms = std::nullopt, .jitter_ms = std::nullopt, .up_lost = 0, .down_lost = 0}};
    r.sender_jitter_ms = 0.25;
    r.error = "the test peer at 198.51.100.7:5004 answered the open request, but \"none\" <came> back";
    const std::string unknown =
        R"({"Received":0,"Lost":null,"LossPct":null,"MaxBurst":null,"BurstR":null,"Reordered":null,"Duplicates":null,"JitterMs":null,"PdvP99Ms":null,)"
        R"("Worst15sLossPct":null,"Worst200msBurstLossPct":null,"Worst15sJitterMs":null,"Dscp":{"Sent":null,"Received":null,"Changed":null}})";
    EXPECT_EQ(to_json(r),
              R"({"Sent":150,"RttMs":{"Min":null,"Median":null,"P95":null,"Max":null},"Up":)" + unknown +
                  R"(,"Down":)" + unknown +
                  R"(,"Quality":{"DelayMs":null,"BufferMs":null,"R":null,"Mos":null,"MosNoPlc":null,"Rating":"no media path"},)"
                  R"("PerSecond":[{"T":1,"RttMs":null,"JitterMs":null,"UpLost":null,"DownLost":null}],)"
                  R"("SenderJitterMs":0.25,"Error":"the test peer at 198.51.100.7:5004 answered the open request, but \"none\" \u003ccame\u003e back"})");
    r.figures.per_second.clear();
    r.sender_jitter_ms.reset();
    const std::string empty = to_json(r);
    EXPECT_NE(empty.find(R"("PerSecond":[],"SenderJitterMs":null,)"), std::string::npos) << empty;
}

}  // namespace
