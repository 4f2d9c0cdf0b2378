// The NAT behaviour probe's rules: the RFC 5780 verdicts of a run, what three runs say
// together, its requests and which datagrams count as an answer, and its document.
#include <gtest/gtest.h>

#include "testtool/probes/nat_behavior_messages.hpp"
#include "testtool/probes/nat_behavior_result.hpp"
#include "testtool/probes/nat_behavior_verdict.hpp"

namespace {

using testtool::Behaviour;
using testtool::RunVerdict;
namespace stun = testtool::stun;

// Builds 203.0.113.last:port, an address from a range reserved for documentation. Address and port
// vary independently, which the verdicts depend on.
platform::SocketAddress at(std::uint8_t last, std::uint16_t port) {
    return {platform::IpAddress::v4_of(203, 0, 113, last), port};
}

// The arguments are the mapped addresses seen in tests I, II and III. Equal first and second
// addresses settle the verdict without the third. If they differ, the third is compared with the
// second: 40000, 40001, 40001 is address-dependent, while 40000, 40001, 40002 is
// address-and-port-dependent. A missing address that the decision needs gives unknown. The row
// with another public IP shows that the whole address counts, since its port stays 40000
// throughout.
TEST(NatBehaviorVerdict, MappingFromTheThreeMappedAddresses) {
    const auto none = std::optional<platform::SocketAddress>();
    const struct {
        const char* name;
        std::optional<platform::SocketAddress> m1, m2, m3;
        Behaviour expected;
    } cases[] = {
        {"same for every destination", at(1, 40000), at(1, 40000), at(1, 40000), Behaviour::endpoint_independent},
        {"same after test II, III not answered", at(1, 40000), at(1, 40000), none, Behaviour::endpoint_independent},
        {"new for the other IP, kept for its other port", at(1, 40000), at(1, 40001), at(1, 40001),
         Behaviour::address_dependent},
        {"new for every destination", at(1, 40000), at(1, 40001), at(1, 40002), Behaviour::address_and_port_dependent},
        {"another public IP, same port", at(1, 40000), at(2, 40000), at(2, 40000), Behaviour::address_dependent},
        {"test I unanswered", none, at(1, 40000), at(1, 40000), Behaviour::unknown},
        {"test II unanswered", at(1, 40000), none, at(1, 40000), Behaviour::unknown},
        {"changed, III unanswered", at(1, 40000), at(1, 40001), none, Behaviour::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(testtool::mapping_of(c.m1, c.m2, c.m3), c.expected) << c.name;
}

TEST(NatBehaviorVerdict, FilteringFromWhichAnswersCame) {
    const struct {
        bool t1, t2, t3, other;
        Behaviour expected;
    } cases[] = {
        {true, true, true, true, Behaviour::endpoint_independent},
        {true, true, false, true, Behaviour::endpoint_independent},
        {true, false, true, true, Behaviour::address_dependent},
        {true, false, false, true, Behaviour::address_and_port_dependent},
        {false, false, false, true, Behaviour::unknown},
        {true, false, false, false, Behaviour::unknown},
    };
    for (const auto& c : cases) {
        // On failure the four flags print as digits, so 1001 names the row with only the first and
        // last set.
        EXPECT_EQ(testtool::filtering_of(c.t1, c.t2, c.t3, c.other), c.expected)
            << c.t1 << c.t2 << c.t3 << c.other;
    }
    EXPECT_EQ(testtool::behaviour_text(Behaviour::address_and_port_dependent), "address-and-port-dependent");
    EXPECT_EQ(testtool::behaviour_text(Behaviour::unknown), "unknown");
}

TEST(NatBehaviorVerdict, RunsTogetherTakeTheMostRestrictiveFindingAndStabilityNeedsAllAlike) {
    // The last two fields are optional booleans, and nullopt stands for a finding that was not
    // measured.
    const RunVerdict open{Behaviour::endpoint_independent, Behaviour::endpoint_independent, true, true};
    const RunVerdict strict{Behaviour::address_and_port_dependent, Behaviour::address_dependent, false, false};
    const RunVerdict unmeasured{Behaviour::unknown, Behaviour::unknown, std::nullopt, std::nullopt};

    // Runs that agree combine to the same verdict, so combining adds nothing of its own.
    EXPECT_EQ(testtool::combined({open, open, open}), open);
    EXPECT_TRUE(testtool::stable({open, open, open}));
    // A router that sometimes hands out a new port: the flip is what a caller meets.
    EXPECT_EQ(testtool::combined({open, strict, open}), strict);
    // One differing run out of three is enough to lose stability; there is no majority vote.
    EXPECT_FALSE(testtool::stable({open, strict, open}));
    // Unknown loses to any finding; unmeasured stays null.
    EXPECT_EQ(testtool::combined({unmeasured, open}), open);
    // A lone unmeasured run and an empty list give the same result, so a caller cannot tell them
    // apart from the combined verdict.
    EXPECT_EQ(testtool::combined({unmeasured}), unmeasured);
    EXPECT_EQ(testtool::combined({}), unmeasured);
    // With no runs there is nothing to compare, and that must not be reported as stable.
    EXPECT_FALSE(testtool::stable({}));
}

TEST(NatBehaviorMessages, RequestsArePaddedPastAnyAnswerAndCarryTheirChange) {
    const stun::TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // The three values are no change, the other port, and the other address and port together,
    // with the flags joined by a bitwise or.
    for (std::uint32_t change : {0u, stun::change_port, stun::change_ip | stun::change_port}) {
        const std::string request = testtool::nat_binding_request(id, change);
        // The size is the same constant for each change value, so the filler has to make up for
        // whatever the change itself takes.
        EXPECT_EQ(request.size(), testtool::nat_request_size);
        EXPECT_GT(request.size(), 100u);
        const auto m = stun::decode(request);
        // Decoding must succeed before the fields are read, since m is dereferenced from here on.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, stun::binding_request);
        EXPECT_EQ(m->transaction, id);
        // With change 0 the decoded value must also be 0, so a plain request asks for nothing
        // special.
        EXPECT_EQ(m->change_request, change);
        EXPECT_TRUE(m->fingerprint);
        EXPECT_EQ(m->padding, 0u);  // the filler is no PADDING
        // STUN servers reject a request holding a comprehension-required attribute they do not
        // know. The filler must therefore stay out of that range, or the probe would get error
        // responses in place of answers.
        EXPECT_TRUE(m->unknown_required.empty());
    }
}

// The second argument of nat_answer is where the datagram came from and the last is where the
// answer must come from. Both have the same type, so swapping them would still compile.
TEST(NatBehaviorMessages, OnlyTheAnswerWithTheRightIdFromTheRightSourceCounts) {
    const stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const platform::SocketAddress server = at(7, 3478);
    stun::Message answer;
    answer.type = stun::binding_success;
    answer.transaction = id;
    answer.xor_mapped = at(1, 40000);
    answer.other_address = at(8, 3479);
    const std::string good = stun::encode(answer);

    // The baseline passes each check, so the refusals further down can be put down to the one
    // thing changed in them.
    const auto got = testtool::nat_answer(good, server, id, server);
    ASSERT_TRUE(got);
    EXPECT_TRUE(testtool::same_address(got->mapped, at(1, 40000)));
    // other_address is optional in the result, so it is asserted before it is dereferenced.
    ASSERT_TRUE(got->other_address);
    EXPECT_TRUE(testtool::same_address(*got->other_address, at(8, 3479)));

    // Each variant starts from a copy of the good answer and breaks one rule. plain_mapped starts
    // from no_address instead, so that MAPPED-ADDRESS is the only address left in it.
    stun::Message other_id = answer;
    // Flipping the lowest bit turns the last byte from 12 into 13, so the ids differ in a single
    // bit and a comparison of only part of the id would be caught.
    other_id.transaction[11] ^= 1;
    stun::Message error = answer;
    error.type = stun::binding_error;
    stun::Message no_address = answer;
    no_address.xor_mapped.reset();
    stun::Message plain_mapped = no_address;
    plain_mapped.mapped = at(1, 40000);

    EXPECT_FALSE(testtool::nat_answer(good, at(7, 3479), id, server)) << "other port";
    EXPECT_FALSE(testtool::nat_answer(good, at(9, 3478), id, server)) << "other address";
    EXPECT_FALSE(testtool::nat_answer(stun::encode(other_id), server, id, server)) << "other id";
    EXPECT_FALSE(testtool::nat_answer(stun::encode(error), server, id, server)) << "error response";
    EXPECT_FALSE(testtool::nat_answer(stun::encode(no_address), server, id, server)) << "no address";
    // A STUN header takes 20 bytes and an attribute header 4, so the cut falls right before the
    // first attribute's value, while the length field still promises more.
    EXPECT_FALSE(testtool::nat_answer(good.substr(0, 24), server, id, server)) << "cut short";
    EXPECT_TRUE(testtool::nat_answer(stun::encode(plain_mapped), server, id, server)) << "MAPPED-ADDRESS only";
    // A copy of the request is not an answer; it is what the hairpinning test waits for.
    const std::string request = testtool::nat_binding_request(id, 0);
    EXPECT_FALSE(testtool::nat_answer(request, server, id, server));
    EXPECT_TRUE(testtool::is_hairpin_request(request, id));
    // A hairpinned request must be a request and carry the expected id: this line breaks the id,
    // the next one the message type.
    EXPECT_FALSE(testtool::is_hairpin_request(testtool::nat_binding_request(other_id.transaction, 0), id));
    EXPECT_FALSE(testtool::is_hairpin_request(good, id));
}

// Most fields are left at their defaults, so the text also pins how an unfinished measurement
// looks. Values without a measurement are null, while unknown addresses are empty strings.
TEST(NatBehaviorResult, DocumentKeysInOrderWithNullsForWhatWasNotMeasured) {
    testtool::NatBehaviorResult r;
    r.Server = "198.51.100.2:3478";
    testtool::NatRun run;
    run.LocalAddress = "192.0.2.2:40000";
    // Three sends without an answer: Sent still counts them, and the unset Ms must come out as
    // null, not as 0 milliseconds.
    run.Tests.push_back({.Name = "mapping I", .From = "192.0.2.2:40000", .To = "198.51.100.2:3478",
                         .ChangeRequest = "", .Sent = 3, .AnswerFrom = "", .MappedAddress = "", .Ms = std::nullopt});
    r.Runs.push_back(run);
    r.Error = "no answer from the STUN server at 198.51.100.2:3478";
    // The defaults differ by level: Mapping and Filtering start as "unknown" for the whole result
    // but as empty strings inside a run.
    EXPECT_EQ(testtool::to_json(r),
              R"({"Server":"198.51.100.2:3478","OtherAddress":"","LocalAddress":"","MappedAddress":"",)"
              R"("BehindNat":false,"Mapping":"unknown","Filtering":"unknown","PortPreserved":null,)"
              R"("Hairpinning":null,"Stable":false,"Runs":[{"LocalAddress":"192.0.2.2:40000",)"
              R"("MappedAddress":"","Mapping":"","Filtering":"","PortPreserved":null,"Hairpinning":null,)"
              R"("Tests":[{"Name":"mapping I","From":"192.0.2.2:40000","To":"198.51.100.2:3478",)"
              R"("ChangeRequest":"","Sent":3,"AnswerFrom":"","MappedAddress":"","Ms":null}]}],)"
              R"("Error":"no answer from the STUN server at 198.51.100.2:3478"})");
    // A measured false must be written as false, or it could not be told from the null of a
    // finding that was not measured.
    r.PortPreserved = true;
    r.Hairpinning = false;
    const std::string text = testtool::to_json(r);
    EXPECT_NE(text.find(R"("PortPreserved":true,"Hairpinning":false)"), std::string::npos);
}

}  // namespace
