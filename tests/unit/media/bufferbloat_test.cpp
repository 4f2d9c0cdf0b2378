// The bufferbloat grade at the edges of its bands, and the added RTT it is given.
#include <gtest/gtest.h>

#include "testtool/media/bufferbloat.hpp"

namespace {

using testtool::media::added_rtt_ms;
using testtool::media::bufferbloat_grade;

TEST(Bufferbloat, GradesAtTheEdges) {
    const struct {
        double added;
        const char* grade;
    } cases[] = {
        {-12, "A+"}, {0, "A+"},    {4.999, "A+"}, {5, "A"},   {29.999, "A"}, {30, "B"},
        {59.999, "B"}, {60, "C"},  {199.999, "C"}, {200, "D"}, {399.999, "D"}, {400, "F"},
        {5000, "F"},
    };
    for (const auto& c : cases) EXPECT_EQ(bufferbloat_grade(c.added), c.grade) << c.added;
}

TEST(Bufferbloat, AddedRttNeedsBothMedians) {
    EXPECT_DOUBLE_EQ(*added_rtt_ms(12.5, 192.5), 180);
    EXPECT_DOUBLE_EQ(*added_rtt_ms(20, 18), -2);  // a loaded phase may come out quicker
    EXPECT_FALSE(added_rtt_ms(std::nullopt, 30));
    EXPECT_FALSE(added_rtt_ms(30, std::nullopt));
}

}  // namespace
