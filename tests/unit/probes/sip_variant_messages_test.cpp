// The SIP ALG variants' messages byte for byte and the tokens drawn for a given seed.
#include "testtool/probes/sip_variant_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/random.hpp"

namespace {

using testtool::PhoneFields;
using testtool::SipTransport;
using testtool::VariantTokens;

// The order is branch, tag, call ID and media port. PhoneFields takes these by pointer, so they
// must outlive the call that builds the message; at namespace scope they do.
const VariantTokens tokens{"abcdefghijklmn", "ABCDEFGHI", "12345678901234567890", 16384};
const platform::SocketAddress lan{platform::IpAddress::v4_of(192, 168, 1, 10), 50000};

// Shared by both transports, since the SDP does not depend on them. The port in the m= line is the
// media port of the tokens, not the port of the local address.
constexpr const char* sdp_lines =
    "v=0\r\n"
    "o=test 2739 3913 IN IP4 192.168.1.10\r\n"
    "s=Talk\r\n"
    "c=IN IP4 192.168.1.10\r\n"
    "t=0 0\r\n"
    "m=audio 16384 RTP/AVP 124 111 110 0 8 101\r\n"
    "a=rtpmap:124 opus/48000\r\n"
    "a=fmtp:124 useinbandfec=1; usedtx=1\r\n"
    "a=rtpmap:111 speex/16000\r\n"
    "a=fmtp:111 vbr=on\r\n"
    "a=rtpmap:110 speex/8000\r\n"
    "a=fmtp:110 vbr=on\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-11\r\n";

TEST(SipVariantMessages, PhoneInviteByteForByte) {
    // The transport shows in two places: the Via protocol, and a Contact parameter that is present
    // for TCP only.
    struct Case {
        SipTransport transport;
        const char* via;
        const char* contact;
    };
    for (const Case c : {Case{SipTransport::udp, "UDP", ""}, Case{SipTransport::tcp, "TCP", ";transport=tcp"}}) {
        SCOPED_TRACE(c.via);
        const std::string sdp = sdp_lines;
        // Starting from a std::string is what lets the literals and the const char* fields be
        // joined with +. The z9hG4bK in front of the branch is added by the message builder and is
        // not part of the token.
        const std::string expected =
            std::string("INVITE sip:6000@voip.test1 SIP/2.0\r\n") +
            "Via: SIP/2.0/" + c.via + " 192.168.1.10:50000;rport;branch=z9hG4bKabcdefghijklmn\r\n"
            "From: <sip:test@192.168.1.10:50000>;tag=ABCDEFGHI\r\n"
            "To: <sip:6000@voip.test1>\r\n"
            "Call-ID: 12345678901234567890\r\n"
            "CSeq: 20 INVITE\r\n"
            "Contact: <sip:test@192.168.1.10:50000" + c.contact + ">\r\n"
            "Content-Type: application/sdp\r\n"
            "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
            "Max-Forwards: 70\r\n"
            "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\r\n"
            "Subject: Phone call\r\n"
            "Content-Length: " + std::to_string(sdp.size()) + "\r\n"
            "\r\n" + sdp;
        EXPECT_EQ(testtool::phone_invite({.host = "voip.test1", .local = lan, .transport = c.transport,
                                          .tokens = &tokens}),
                  expected);
        EXPECT_EQ(sdp.size(), 327u);
    }
}

TEST(SipVariantMessages, RegisterByteForByteAndIpv6InBrackets) {
    // From and To name the account at the host here, while Contact keeps the local address. There
    // is no body, hence length 0, but the empty line is still needed to end the headers.
    EXPECT_EQ(testtool::phone_register({.host = "voip.test1", .local = lan,
                                        .transport = SipTransport::udp, .tokens = &tokens}),
              "REGISTER sip:voip.test1 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.10:50000;rport;branch=z9hG4bKabcdefghijklmn\r\n"
              "From: <sip:test@voip.test1>;tag=ABCDEFGHI\r\n"
              "To: <sip:test@voip.test1>\r\n"
              "Call-ID: 12345678901234567890\r\n"
              "CSeq: 20 REGISTER\r\n"
              "Contact: <sip:test@192.168.1.10:50000>;expires=3600\r\n"
              "Expires: 3600\r\n"
              "Max-Forwards: 70\r\n"
              "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    platform::SocketAddress v6{*platform::parse_ip("2001:db8::7"), 50000};
    // The host is passed with its brackets already on, whereas the local address is a parsed value
    // and the builder has to add them.
    const std::string invite = testtool::phone_invite(
        {.host = "[2001:db8::1]", .local = v6, .transport = SipTransport::udp, .tokens = &tokens});
    EXPECT_NE(invite.find("\r\nVia: SIP/2.0/UDP [2001:db8::7]:50000;rport;"), std::string::npos);
    // The SDP line takes the bare address without brackets, and the address type changes to IP6.
    EXPECT_NE(invite.find("\r\nc=IN IP6 2001:db8::7\r\n"), std::string::npos);
}

TEST(SipVariantMessages, TokensForAGivenSeed) {
    platform::random::seed(20261216);
    const VariantTokens a = testtool::draw_variant_tokens();
    // Seeding again with the same value restarts the sequence, so the second set of tokens must
    // equal the first.
    platform::random::seed(20261216);
    const VariantTokens b = testtool::draw_variant_tokens();
    EXPECT_EQ(a.branch, b.branch);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.call_id, b.call_id);
    EXPECT_EQ(a.media_port, b.media_port);
    EXPECT_EQ(a.branch.size(), 14u);
    EXPECT_EQ(a.tag.size(), 9u);
    EXPECT_EQ(a.call_id.size(), 20u);
    // These draws continue from the seed set above, so each run checks the same 200 ports. The
    // bounds and the even rule leave 10000 possible values, from 10000 to 29998.
    for (int i = 0; i < 200; ++i) {
        const VariantTokens t = testtool::draw_variant_tokens();
        EXPECT_EQ(t.media_port % 2, 0);
        EXPECT_GE(t.media_port, 10000);
        EXPECT_LE(t.media_port, 29998);
    }
}

}  // namespace
