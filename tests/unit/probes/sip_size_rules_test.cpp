// The size test's rules: the credit a download needs, the path MTU search's rounds, the
// verdicts and the JSON document.
#include <gtest/gtest.h>

#include "testtool/probes/sip_size_result.hpp"
#include "testtool/probes/sip_size_rules.hpp"

namespace {

using testtool::SizeVerdicts;

// The expected credit is the size divided by pass, rounded up, less one. 1301 bytes at 1300 need
// two datagrams and so one credit; 8000 at 500 need 16 and so 15. A pass of 0 yields 0 credits
// instead of a division by zero.
TEST(SipSizeRules, CreditCoversTheDownloadWithDatagramsThatPass) {
    struct Case {
        std::size_t size, pass, credits;
    };
    for (const Case& c : {Case{500, 1300, 0}, Case{1300, 1300, 0}, Case{1301, 1300, 1},
                          Case{2600, 1300, 1}, Case{2601, 1300, 2}, Case{8000, 1300, 6},
                          Case{8000, 500, 15}, Case{8000, 0, 0}}) {
        EXPECT_EQ(testtool::credit_datagrams(c.size, c.pass), c.credits) << c.size << " " << c.pass;
        // One datagram beyond the credits must complete the coverage: (6 + 1) * 1300 = 9100 covers
        // 8000. With pass 0 the product would be 0, so that case is left out.
        if (c.pass > 0) {
            EXPECT_GE((testtool::credit_datagrams(c.size, c.pass) + 1) * c.pass, c.size);
        }
    }
}

TEST(SipSizeRules, TheTwoRoundsFindTheMtuWithinEightBytes) {
    EXPECT_EQ(testtool::mtu_first_round(), (std::vector<std::size_t>{1200, 1250, 1300, 1350, 1400, 1450, 1500}));
    EXPECT_TRUE(testtool::mtu_second_round(1500).empty());
    // The second round divides the 50 byte gap above the first answer into steps of 7, and its
    // last size, 1450 + 49, stays below the next first-round size.
    EXPECT_EQ(testtool::mtu_second_round(1450), (std::vector<std::size_t>{1457, 1464, 1471, 1478, 1485, 1492, 1499}));
    // Every true MTU from 1200 to 1500: the search's answer is at most 7 below it.
    for (std::size_t mtu = 1200; mtu <= 1500; ++mtu) {
        // The path is modelled as letting through each size up to mtu. For 1456 the first round
        // finds 1450, the second finds nothing because 1457 is too large, and the answer is 6 too
        // low.
        std::set<std::size_t> first;
        for (std::size_t s : testtool::mtu_first_round()) {
            if (s <= mtu) first.insert(s);
        }
        // Dereferencing is fine because the loop starts at 1200, the smallest first-round size, so
        // the set is never empty here.
        std::size_t found = *testtool::largest(first);
        std::set<std::size_t> second;
        for (std::size_t s : testtool::mtu_second_round(found)) {
            if (s <= mtu) second.insert(s);
        }
        // An empty second round keeps the answer of the first.
        found = testtool::largest(second).value_or(found);
        EXPECT_LE(found, mtu);
        EXPECT_LT(mtu - found, 8u) << mtu;
    }
    EXPECT_FALSE(testtool::largest({}));
}

TEST(SipSizeRules, VerdictsPerDirection) {
    wire::SizeReply ack{wire::size_field(wire::SizeKind::ack, 1, 1000), true};
    ack.field.digest = "0123456789abcdef";
    EXPECT_EQ(testtool::up_verdict(std::nullopt, 1000, "0123456789abcdef"), "lost");
    EXPECT_EQ(testtool::up_verdict(ack, 1000, "0123456789abcdef"), "ok");
    EXPECT_EQ(testtool::up_verdict(ack, 1000, "fedcba9876543210"), "changed");
    // The size is checked apart from the digest: an ack for 1000 bytes does not confirm a message
    // of 999.
    EXPECT_EQ(testtool::up_verdict(ack, 999, "0123456789abcdef"), "changed");

    wire::SizeReply answer{wire::size_field(wire::SizeKind::answer, 1, 1400), true};
    EXPECT_EQ(testtool::down_verdict(std::nullopt, 1400), "lost");
    EXPECT_EQ(testtool::down_verdict(answer, 1400), "ok");
    EXPECT_EQ(testtool::down_verdict(answer, 1300), "changed");
    // This direction takes no digest, so the intact flag alone turns an answer of the right size
    // into "changed".
    answer.intact = false;
    EXPECT_EQ(testtool::down_verdict(answer, 1400), "changed");
}

TEST(SipSizeRules, LargestAndWhetherFragmentsPass) {
    const std::vector<SizeVerdicts> dropped{{500, "ok"}, {1300, "ok"}, {1400, "lost"}, {2000, "lost"}};
    const std::vector<SizeVerdicts> passing{{500, "ok"}, {1400, "ok"}, {2000, "ok"}, {8000, "lost"}};
    const std::vector<SizeVerdicts> changed{{500, "ok"}, {2000, "changed"}};
    const std::vector<SizeVerdicts> silent{{500, "lost"}, {2000, "lost"}};
    EXPECT_EQ(testtool::largest_ok(dropped), 1300u);
    EXPECT_EQ(testtool::largest_ok(passing), 2000u);
    EXPECT_EQ(testtool::largest_ok(silent), std::nullopt);
    // Both sizes above 1372 are lost while smaller ones pass, which gives false. In the next case
    // 2000 passes, and that is enough for true although 8000 is lost.
    EXPECT_EQ(testtool::fragments_pass(dropped, 1372), false);
    EXPECT_EQ(testtool::fragments_pass(passing, 1472), true);
    EXPECT_EQ(testtool::fragments_pass(changed, 1472), false);
    // When even the small size is lost, nothing can be said about fragments, so the result is
    // empty and not false.
    EXPECT_EQ(testtool::fragments_pass(silent, 1472), std::nullopt);
}

TEST(SipSizeResult, OneDocumentWithNullsForWhatIsUnknown) {
    // Fields left unset print as null, which keeps an unknown FragmentsPassDown apart from the
    // false measured for the other direction.
    testtool::SipSizeResult r;
    r.Sizes = {{500, "ok", "ok"}, {2000, "lost", "changed"}};
    r.LargestUp = 500;
    r.FragmentsPassUp = false;
    r.PathMtuDown = 1400;
    r.Error = "x";
    EXPECT_EQ(testtool::to_json(r),
              R"({"Sizes":[{"Size":500,"Up":"ok","Down":"ok"},{"Size":2000,"Up":"lost","Down":"changed"}],)"
              R"("LargestUp":500,"LargestDown":null,"FragmentsPassUp":false,"FragmentsPassDown":null,)"
              R"("PathMtuUp":null,"PathMtuDown":1400,"Error":"x"})");
}

}  // namespace
