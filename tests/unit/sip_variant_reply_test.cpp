// Reading the test peer's answer to a variant, and the outcome rule.
#include "testtool/sip_variant_reply.hpp"

#include <gtest/gtest.h>

#include "peer/sip_variant_responder.hpp"
#include "testtool/variant_outcome.hpp"

namespace {

// The From header is in its compact form f:, which the answer has to copy as it stands. X-Padding
// gives the peer something to leave out of the copy, and the four byte body shows that the copy
// goes beyond the headers.
const std::string request =
    "INVITE sip:6000@p SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5062;rport;branch=z9hG4bKx\r\n"
    "f: <sip:a@b>;tag=1\r\n"
    "To: <sip:6000@p>\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 20 INVITE\r\n"
    "Max-Forwards: 70\r\n"
    "X-Padding: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "body";

std::string unpadded() {
    std::string s = request;
    const std::size_t at = s.find("X-Padding");
    // The length runs from the header's name up to its CR LF, plus 2 for the pair itself, so no
    // empty line is left behind to end the headers early.
    s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
}

TEST(PeerVariantAnswer, CopiesTheDialogHeadersAndCarriesTheUnpaddedRequest) {
    // A limit of 0 means no limit here: the whole request comes back and the copy is not flagged
    // as cut.
    const auto answer = testpeer::sip_variant_answer(request, 0);
    ASSERT_TRUE(answer);
    // rfind with position 0 can only match at the start, so this is a test for a prefix. It stops
    // before the value of Content-Length, which depends on the length of the copy.
    EXPECT_EQ(answer->rfind("SIP/2.0 480 Temporarily Unavailable\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5062;rport;branch=z9hG4bKx\r\n"
                            "f: <sip:a@b>;tag=1\r\nTo: <sip:6000@p>\r\nCall-ID: c1\r\nCSeq: 20 INVITE\r\n"
                            "Content-Type: text/plain\r\nContent-Length: ",
                            0),
              0u)
        << *answer;
    // The reader from the test tool undoes what the peer wrote, so the two sides are checked
    // against each other.
    const testtool::VariantCopy copy = testtool::read_variant_reply(*answer);
    EXPECT_EQ(copy.bytes, unpadded());
    EXPECT_FALSE(copy.truncated);
    EXPECT_EQ(copy.error, "");
}

TEST(PeerVariantAnswer, CutToFitAndFlaggedOrNoneWhenTheHeadersAloneDoNotFit) {
    // Base64 turns 3 bytes into 4 and the answer has headers of its own, so even the size of the
    // request itself is too small a limit for the whole copy.
    for (std::size_t limit : {request.size(), std::size_t{400}, std::size_t{330}}) {
        SCOPED_TRACE(limit);
        const auto answer = testpeer::sip_variant_answer(request, limit);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), limit);
        const testtool::VariantCopy copy = testtool::read_variant_reply(*answer);
        EXPECT_TRUE(copy.truncated);
        EXPECT_EQ(copy.error, "");
        EXPECT_EQ(unpadded().rfind(copy.bytes, 0), 0u);  // a prefix of the request
        // Strictly shorter, so the truncated flag goes with a copy that has really lost bytes.
        EXPECT_LT(copy.bytes.size(), unpadded().size());
    }
    // The status line, the five copied headers and Content-Type already take 187 bytes.
    // Content-Length and the empty line add at least 21 more, so there is no room under 200 and no
    // answer is made.
    EXPECT_EQ(testpeer::sip_variant_answer(request, 200), std::nullopt);
    // A response is not answered even though it has a CSeq and an empty line; only a request is.
    EXPECT_EQ(testpeer::sip_variant_answer("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n", 0), std::nullopt);
    EXPECT_EQ(testpeer::sip_variant_answer("hello", 0), std::nullopt);
}

TEST(VariantReply, AnswersThatCannotBeReadWhole) {
    struct Case {
        const char* name;
        std::string reply;
        std::string bytes;
        std::string error;
    };
    // The reader reports a fault in its error text and keeps what it could decode. The byte number
    // counts from the start of the reply: 15 + 2 bytes before the body and 6 valid characters give
    // 23.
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
    // The truncated flag outranks the comparison, and without a reply neither is looked at.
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
