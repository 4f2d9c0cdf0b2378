/*
 * Pins the INVITE text that sip_invite builds from a host, a local address and three tokens. Two
 * whole messages are compared byte for byte, one with an IPv4 and one with an IPv6 local address,
 * and sdp_body is then checked alone for its length. The tokens are passed in rather than drawn,
 * which is what makes literal comparison possible. The Content-Length in the literals and the
 * formula in the last test describe the same body, so a change to an SDP line has to be carried
 * through both.
 */
#include "testtool/probes/sip_invite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The local address stands in five places: Via, From, Contact and the SDP lines o= and c=. Only
// the last two count towards Content-Length, here 287 + 2 * 10 = 307.
constexpr const char* ipv4_invite =
    "INVITE sip:6000@voip.test1 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:50000;rport;branch=abcdefghijklmn\n"
    "From: <sip:test@192.0.2.10:50000>;tag=ABCDEFGHI\n"
    "To: <sip:6000@voip.test1>\n"
    "Call-ID: 12345678901234567890\n"
    "CSeq: 20 INVITE\n"
    "Contact: <sip:test@192.0.2.10:50000>\n"
    "Content-Type: application/sdp\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\n"
    "Max-Forwards: 70\n"
    "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\n"
    "Subject: Phone call\n"
    "Content-Length: 307\n"
    "\n"
    "v=0\n"
    "o=test 2739 3913 IN IP4 192.0.2.10\n"
    "s=Talk\n"
    "c=IN IP4 192.0.2.10\n"
    "t=0 0\n"
    "m=audio 7078 RTP/AVP 124 111 110 0 8 101\n"
    "a=rtpmap:124 opus/48000\n"
    "a=fmtp:124 useinbandfec=1; usedtx=1\n"
    "a=rtpmap:111 speex/16000\n"
    "a=fmtp:111 vbr=on\n"
    "a=rtpmap:110 speex/8000\n"
    "a=fmtp:110 vbr=on\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-11\n";

TEST(SipInvite, Ipv4LocalAddressByteForByte) {
    const std::string invite = testtool::sip_invite({.host = "voip.test1",
                                                     .local_ip = "192.0.2.10",
                                                     .local_port = 50000,
                                                     .branch = "abcdefghijklmn",
                                                     .tag = "ABCDEFGHI",
                                                     .call_id = "12345678901234567890"});
    EXPECT_EQ(invite, ipv4_invite);
    EXPECT_EQ(invite.size(), 775u);
    // 13 lines from the request line to Content-Length, the empty line and 14 SDP lines make 28,
    // each ended by a bare LF.
    EXPECT_EQ(std::count(invite.begin(), invite.end(), '\n'), 28);
    EXPECT_EQ(invite.find('\r'), std::string::npos);
}

TEST(SipInvite, Ipv6LocalAddressWithoutBracketsAndSdpSaysIp4) {
    const std::string invite = testtool::sip_invite({.host = "[::1]",
                                                     .local_ip = "2001:db8::7",
                                                     .local_port = 50000,
                                                     .branch = "bbbbbbbbbbbbbb",
                                                     .tag = "ttttttttt",
                                                     .call_id = "cccccccccccccccccccc"});
    // The address is one character longer than in the IPv4 case and stands twice in the SDP, so
    // Content-Length rises by two, from 307 to 309.
    const std::string expected =
        "INVITE sip:6000@[::1] SIP/2.0\n"
        "Via: SIP/2.0/UDP 2001:db8::7:50000;rport;branch=bbbbbbbbbbbbbb\n"
        "From: <sip:test@2001:db8::7:50000>;tag=ttttttttt\n"
        "To: <sip:6000@[::1]>\n"
        "Call-ID: cccccccccccccccccccc\n"
        "CSeq: 20 INVITE\n"
        "Contact: <sip:test@2001:db8::7:50000>\n"
        "Content-Type: application/sdp\n"
        "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\n"
        "Max-Forwards: 70\n"
        "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\n"
        "Subject: Phone call\n"
        "Content-Length: 309\n"
        "\n"
        "v=0\n"
        "o=test 2739 3913 IN IP4 2001:db8::7\n"
        "s=Talk\n"
        "c=IN IP4 2001:db8::7\n"
        "t=0 0\n"
        "m=audio 7078 RTP/AVP 124 111 110 0 8 101\n"
        "a=rtpmap:124 opus/48000\n"
        "a=fmtp:124 useinbandfec=1; usedtx=1\n"
        "a=rtpmap:111 speex/16000\n"
        "a=fmtp:111 vbr=on\n"
        "a=rtpmap:110 speex/8000\n"
        "a=fmtp:110 vbr=on\n"
        "a=rtpmap:101 telephone-event/8000\n"
        "a=fmtp:101 0-11\n";
    EXPECT_EQ(invite, expected);
}

TEST(SipInvite, SdpLengthGrowsWithTheLocalIpText) {
    for (const char* ip : {"10.0.0.1", "192.0.2.10", "255.255.255.255", "::1", "2001:db8::7"}) {
        const std::string sdp = testtool::sdp_body(ip);
        EXPECT_EQ(sdp.size(), 287 + 2 * std::string(ip).size()) << ip;
        // The body carries no line end of its own; the one that closes the INVITE literals is
        // outside the 287.
        EXPECT_NE(sdp.back(), '\n') << ip;
    }
}

}  // namespace
