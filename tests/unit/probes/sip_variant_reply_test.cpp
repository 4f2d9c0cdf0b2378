// Reading the test peer's answer to a variant, and the outcome rule.
#include "testtool/probes/sip_variant_reply.hpp"

#include <gtest/gtest.h>

#include "testtool/probes/variant_outcome.hpp"

namespace {

TEST(VariantReply, AnswersThatCannotBeReadWhole) {
    struct Case {
        const char* name;
        std::string reply;
        std::string bytes;
        std::string error;
    };
    // In the third case the position counts from the start of the whole reply: 15 bytes of status
    // line, 2 of empty line and 6 base64 characters put the '.' at byte 23, counted from 0. The
    // full group before it, QUJD, is still returned as ABC, and the begun group RE is dropped.
    const Case cases[] = {
        {"base64 alone, as the probe's port answers", "QUJD", "",
         "the test peer's answer is not a SIP response"},
        {"no empty line", "SIP/2.0 480 X\r\nCSeq: 1 INVITE\r\n", "", "the test peer's answer has no body"},
        {"a fault in the copy", "SIP/2.0 480 X\r\n\r\nQUJDRE.F", "ABC",
         "the test peer's copy: illegal base64 data at input byte 23"},
        {"LF line ends", "SIP/2.0 480 X\nCSeq: 1 INVITE\n\nQUJD", "ABC", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testtool::VariantCopy copy = testtool::read_variant_reply(c.reply);
        EXPECT_EQ(copy.bytes, c.bytes);
        EXPECT_EQ(copy.error, c.error);
        EXPECT_FALSE(copy.truncated);
    }
}

TEST(VariantOutcome, Table) {
    struct Case {
        bool replied;
        const char* sent;
        const char* copy;
        bool truncated;
        const char* outcome;
    };
    // A missing reply decides first. After that only a complete copy equal to what was sent counts
    // as "same"; a shorter or an empty copy is "rewritten", even when what is left matches the
    // start of the message.
    const Case cases[] = {
        {false, "A", "", false, "no reply"},
        {true, "A", "A", false, "same"},
        {true, "A", "B", false, "rewritten"},
        {true, "AB", "A", false, "rewritten"},
        // An unchanged message always fits: a cut copy means it grew on the way.
        {true, "AB", "A", true, "rewritten"},
        {true, "A", "", false, "rewritten"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testtool::variant_outcome(c.replied, c.sent, c.copy, c.truncated), c.outcome)
            << c.sent << " / " << c.copy;
    }
}

}  // namespace
