// The E-model of the call quality test: reference points worked out by hand (see the
// comments), the clamps, the ratings and the worse direction.
#include <gtest/gtest.h>

#include "testtool/media/call_quality.hpp"

namespace {

using namespace testtool::media;

TEST(CallQuality, ReferencePoints) {
    struct Case {
        const char* name;
        // In order: round trip, jitter up, jitter down and packet time in ms, then loss percent
        // with burst ratio for the way up and the way down. Empty braces mean a direction without
        // loss.
        QualityInput in;
        // The one-way delay is half the round trip plus the jitter buffer plus one packet time.
        // The last MOS is for a receiver that does not conceal lost packets.
        double delay_ms, buffer_ms, r, mos, mos_no_plc;
        const char* rating;
    };
    const Case cases[] = {
        // d = 20/2 + 20 (2 ms of variation, clamped up) + 20 = 50; Id = 1.2; R = 92.0;
        // MOS = 1 + 3.22 + 92 * 32 * 8 * 7e-6 = 4.384864.
        {"RTT 20 ms, jitter 2 ms, no loss", {20, 2, 2, 20, {}, {}}, 50, 20, 92.0, 4.384864, 4.384864, "good"},
        // d = 150 + 60 + 20 = 230; Id = 5.52 + 0.11 * 52.7 = 11.317; R = 81.883; MOS 4.093145.
        {"long delay past 177.3 ms", {300, 60, 10, 20, {}, {}}, 230, 60, 81.883, 4.093145, 4.093145, "good"},
        // Ie,eff = 95 * 2 / (2 + 25.1) = 7.011070; R = 84.988930; without concealment
        // 95 * 2 / (2 + 4.3) = 30.158730, R = 61.841270, MOS 3.194859.
        {"2 % random loss up", {20, 2, 2, 20, {2, 1.0}, {}}, 50, 20, 84.988930, 4.197774, 3.194859, "good"},
        // Bursty: 95 * 2 / (2 / 2 + 25.1) = 7.279693, R = 84.720307; without concealment
        // 95 * 2 / (1 + 4.3) = 35.849057, R = 56.150943, MOS 2.898944.
        {"2 % loss in bursts down", {20, 2, 2, 20, {}, {2, 2.0}}, 50, 20, 84.720307, 4.189214, 2.898944, "good"},
        // d = 20 + 20 + 20 = 60: Id 1.44; the worse direction, 95 * 5 / (5/3 + 25.1) =
        // 17.745953, R = 74.014047; without concealment 95 * 5 / (5/3 + 4.3) = 79.608939,
        // R = 12.151061, MOS 1.067750.
        {"5 % bursty loss up, 1 % down", {40, 5, 5, 20, {5, 3.0}, {1, 1.0}}, 60, 20, 74.014047, 3.779167, 1.067750, "acceptable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Quality q = call_quality(c.in);
        EXPECT_NEAR(q.delay_ms, c.delay_ms, 1e-9);
        EXPECT_NEAR(q.buffer_ms, c.buffer_ms, 1e-9);
        // R and MOS are written above to six decimals at most, so they get a wider tolerance than
        // the delays, which are plain sums.
        EXPECT_NEAR(q.r, c.r, 1e-5);
        EXPECT_NEAR(q.mos, c.mos, 1e-5);
        EXPECT_NEAR(q.mos_no_plc, c.mos_no_plc, 1e-5);
        // Concealment can only help; without loss the two are equal, as in the first two cases.
        EXPECT_LE(q.mos_no_plc, q.mos);
        EXPECT_EQ(q.rating, c.rating);
    }
}

TEST(CallQuality, DelayImpairmentBendsAt177_3Ms) {
    EXPECT_DOUBLE_EQ(delay_impairment(0), 0);
    EXPECT_DOUBLE_EQ(delay_impairment(100), 2.4);
    // Up to the bend the slope is 0.024 per ms: 177.3 * 0.024 = 4.2552. Past it 0.11 per ms is
    // added for the excess alone, so 100 ms more gives 0.024 * 277.3 + 0.11 * 100, and there is no
    // jump at the bend.
    EXPECT_NEAR(delay_impairment(177.3), 4.2552, 1e-12);
    EXPECT_NEAR(delay_impairment(277.3), 6.6552 + 11.0, 1e-9);
}

TEST(CallQuality, LossImpairmentGrowsWithBurstiness) {
    EXPECT_DOUBLE_EQ(effective_equipment_impairment(0, 1, bpl_with_plc), 0);
    // At 3 % loss, random: 95 * 3 / (3 + 25.1) = 10.14; with a burst ratio of 4: 95 * 3 / (3/4 +
    // 25.1) = 11.03. Without concealment 4.3 takes the place of 25.1, giving 39.04.
    EXPECT_LT(effective_equipment_impairment(3, 1, bpl_with_plc), effective_equipment_impairment(3, 4, bpl_with_plc));
    EXPECT_LT(effective_equipment_impairment(3, 1, bpl_with_plc), effective_equipment_impairment(3, 1, bpl_without_plc));
    // All lost, randomly: 95 * 100 / (100 + 25.1).
    EXPECT_NEAR(effective_equipment_impairment(100, 1, bpl_with_plc), 9500 / 125.1, 1e-9);
}

TEST(CallQuality, MosFromRIsClampedAndRatingsHaveTheirBounds) {
    EXPECT_EQ(mos_from_r(-20), 1.0);
    EXPECT_EQ(mos_from_r(0), 1.0);
    EXPECT_NEAR(mos_from_r(50), 2.575, 1e-12);  // 1 + 1.75 - 50 * 10 * 50 * 7e-6
    EXPECT_NEAR(mos_from_r(80), 4.024, 1e-12);
    EXPECT_NEAR(mos_from_r(93.2), 4.409286, 1e-6);
    EXPECT_EQ(mos_from_r(100), 4.5);
    EXPECT_EQ(mos_from_r(130), 4.5);
    // The ends alone do not prove the clamp. For small positive R the cubic dips below 1: at R = 5
    // it gives 1 + 0.175 - 0.182875 = 0.992125, so the result has to be clamped as well as R.
    for (double r = -10; r <= 110; r += 0.5) {
        EXPECT_GE(mos_from_r(r), 1.0);
        EXPECT_LE(mos_from_r(r), 4.5);
    }
    // Each lower bound belongs to the better rating: 80 is still good and 79.99 is not. Below 60
    // everything is bad, negative R included.
    const struct {
        double r;
        const char* rating;
    } bounds[] = {{93.2, "good"}, {80, "good"},  {79.99, "acceptable"}, {70, "acceptable"},
                  {69.99, "poor"}, {60, "poor"}, {59.99, "bad"},         {-3, "bad"}};
    for (const auto& b : bounds) EXPECT_EQ(rating_for(b.r), b.rating) << b.r;
}

// The larger jitter of the two directions is taken first and then held within the limits: 3 and 7
// give 7, raised to 20; 250 and 0 give 250, cut to 200. Fractions are kept, as 48.5 shows.
TEST(CallQuality, JitterBufferIsTheWorseDirectionWithin20To200Ms) {
    EXPECT_EQ(jitter_buffer_ms(3, 7), 20);
    EXPECT_EQ(jitter_buffer_ms(35, 12), 35);
    EXPECT_EQ(jitter_buffer_ms(12, 48.5), 48.5);
    EXPECT_EQ(jitter_buffer_ms(250, 0), 200);
}

}  // namespace
