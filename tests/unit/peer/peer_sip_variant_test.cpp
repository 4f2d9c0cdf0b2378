// The test peer's answer to the SIP ALG variants read back by the agent: the copy, its
// cutting to fit, and the agent's padding measured against it.
#include <gtest/gtest.h>

#include <string>

#include "peer/sip_variant_responder.hpp"
#include "testtool/probes/sip_variant_messages.hpp"
#include "testtool/probes/sip_variant_reply.hpp"

namespace {

using testtool::SipTransport;
using testtool::VariantTokens;

const VariantTokens tokens{"abcdefghijklmn", "ABCDEFGHI", "12345678901234567890", 16384};
const platform::SocketAddress lan{platform::IpAddress::v4_of(192, 168, 1, 10), 50000};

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
    s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
}

TEST(PeerVariantAnswer, CopiesTheDialogHeadersAndCarriesTheUnpaddedRequest) {
    const auto answer = testpeer::sip_variant_reply(request, 0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("SIP/2.0 480 Temporarily Unavailable\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5062;rport;branch=z9hG4bKx\r\n"
                            "f: <sip:a@b>;tag=1\r\nTo: <sip:6000@p>\r\nCall-ID: c1\r\nCSeq: 20 INVITE\r\n"
                            "Content-Type: text/plain\r\nContent-Length: ",
                            0),
              0u)
        << *answer;
    const testtool::VariantCopy copy = testtool::read_variant_reply(*answer);
    EXPECT_EQ(copy.bytes, unpadded());
    EXPECT_FALSE(copy.truncated);
    EXPECT_EQ(copy.error, "");
}

TEST(PeerVariantAnswer, CutToFitAndFlaggedOrNoneWhenTheHeadersAloneDoNotFit) {
    for (std::size_t limit : {request.size(), std::size_t{400}, std::size_t{330}}) {
        SCOPED_TRACE(limit);
        const auto answer = testpeer::sip_variant_reply(request, limit);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), limit);
        const testtool::VariantCopy copy = testtool::read_variant_reply(*answer);
        EXPECT_TRUE(copy.truncated);
        EXPECT_EQ(copy.error, "");
        EXPECT_EQ(unpadded().rfind(copy.bytes, 0), 0u);  // a prefix of the request
        EXPECT_LT(copy.bytes.size(), unpadded().size());
    }
    EXPECT_EQ(testpeer::sip_variant_reply(request, 200), std::nullopt);
    EXPECT_EQ(testpeer::sip_variant_reply("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n", 0), std::nullopt);
    EXPECT_EQ(testpeer::sip_variant_reply("hello", 0), std::nullopt);
}

TEST(SipVariantMessages, PaddingMakesThePeersAnswerFitAndComesOutWhole) {
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"INVITE", testtool::phone_invite({.host = "voiptest.example.com", .local = lan,
                                           .transport = SipTransport::udp, .tokens = &tokens})},
        {"REGISTER", testtool::phone_register({.host = "voiptest.example.com", .local = lan,
                                               .transport = SipTransport::udp, .tokens = &tokens})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string padded = testtool::with_padding(c.message);
        // The padding line stands right before Content-Length, which stays the last header.
        const std::size_t pad = padded.find("\r\nX-Padding: x");
        ASSERT_NE(pad, std::string::npos);
        EXPECT_EQ(padded.find("\r\n", pad + 2), padded.find("\r\nContent-Length: "));
        EXPECT_EQ(testtool::without_padding(padded), c.message);
        EXPECT_TRUE(testpeer::is_padded(padded));
        EXPECT_FALSE(testpeer::is_padded(c.message));

        // The peer's answer to the unchanged message fits, with room for longer addresses;
        // an unpadded message would not fit.
        const auto answer = testpeer::sip_variant_reply(padded, padded.size());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->find("copy truncated"), std::string::npos);
        EXPECT_LE(answer->size() + 40, padded.size());
        EXPECT_GT(testpeer::sip_variant_reply(c.message, 0)->size(), c.message.size());
        // Still one unfragmented IPv4 datagram on an Ethernet path.
        EXPECT_LE(padded.size(), 1472u);
    }
}

}  // namespace
