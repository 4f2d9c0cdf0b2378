// The test peer's imitation of a router's SIP ALG.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peer/sip_alg.hpp"
#include "testtool/probes/sip_invite.hpp"

namespace {

using testpeer::sip_alg_rewrite;

platform::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                           std::uint16_t port) {
    return {platform::IpAddress::v4_of(a, b, c, d), port};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
        lines.push_back(text.substr(pos, lf - pos));
    }
    lines.push_back(text.substr(pos));
    return lines;
}

std::string invite_from(std::string_view local_ip, std::uint16_t port) {
    return testtool::sip_invite({.host = "peer.test", .local_ip = local_ip, .local_port = port,
                                 .branch = "abcdefghijklmn", .tag = "abcdefghi",
                                 .call_id = "abcdefghijklmnopqrxy"});
}

TEST(PeerSipAlg, RewritesViaContactAndSdpAddressesOfTheAgentsInvite) {
    const std::string sent = invite_from("192.168.1.20", 40000);
    const std::string got = sip_alg_rewrite(sent, v4(203, 0, 113, 7, 61000));
    const std::vector<std::string> before = lines_of(sent);
    const std::vector<std::string> after = lines_of(got);
    ASSERT_EQ(before.size(), after.size());

    // Only these lines change; From and the request line keep the sender's own texts.
    const std::map<std::string, std::string> changed = {
        {"Via: SIP/2.0/UDP 192.168.1.20:40000;rport;branch=abcdefghijklmn",
         "Via: SIP/2.0/UDP 203.0.113.7:61000;rport;branch=abcdefghijklmn"},
        {"Contact: <sip:test@192.168.1.20:40000>", "Contact: <sip:test@203.0.113.7:61000>"},
        {"o=test 2739 3913 IN IP4 192.168.1.20", "o=test 2739 3913 IN IP4 203.0.113.7"},
        {"c=IN IP4 192.168.1.20", "c=IN IP4 203.0.113.7"},
        {"Content-Length: 311", "Content-Length: 309"},  // the SDP is two bytes shorter
    };
    std::size_t changes = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        auto expected = changed.find(before[i]);
        if (expected == changed.end()) {
            EXPECT_EQ(after[i], before[i]);
        } else {
            EXPECT_EQ(after[i], expected->second);
            ++changes;
        }
    }
    EXPECT_EQ(changes, changed.size());
    EXPECT_EQ(got.find('\r'), std::string::npos);
}

TEST(PeerSipAlg, SameAddressSeenChangesNothing) {
    const std::string sent = invite_from("127.0.0.1", 40000);
    EXPECT_EQ(sip_alg_rewrite(sent, v4(127, 0, 0, 1, 40000)), sent);
}

TEST(PeerSipAlg, Ipv6SourceGetsBracketsInSipAndIp6InSdp) {
    // The agent writes an IPv6 local address without brackets and with "IN IP4".
    const std::string sent = invite_from("2001:db8::7", 50000);
    platform::SocketAddress seen{{}, 50001};
    seen.ip.v6 = true;
    seen.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
    const std::string got = sip_alg_rewrite(sent, seen);
    for (const char* line : {"Via: SIP/2.0/UDP [2001:db8::9]:50001;rport;branch=abcdefghijklmn\n",
                             "Contact: <sip:test@[2001:db8::9]:50001>\n",
                             "o=test 2739 3913 IN IP6 2001:db8::9\n", "c=IN IP6 2001:db8::9\n"}) {
        EXPECT_NE(got.find(line), std::string::npos) << line;
    }
}

TEST(PeerSipAlg, CompactHeadersCrLfParametersAndSeveralElements) {
    const std::string sent =
        "INVITE sip:bob@example.com SIP/2.0\r\n"
        "v: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK1, SIP/2.0/UDP 10.0.0.3;received=1.1.1.1\r\n"
        "m: \"Alice sip:x\" <sips:alice@10.0.0.2:5062;transport=udp>;expires=60\r\n"
        "l:  18\r\n"
        "From: <sip:alice@10.0.0.2>\r\n"
        "\r\n"
        "c=IN IP4 10.0.0.2/127\r\n"
        "Via: 10.0.0.2\r\n";
    const std::string expected =
        "INVITE sip:bob@example.com SIP/2.0\r\n"
        "v: SIP/2.0/UDP 198.51.100.1:9;branch=z9hG4bK1, SIP/2.0/UDP 198.51.100.1:9;received=1.1.1.1\r\n"
        "m: \"Alice sip:x\" <sips:alice@198.51.100.1:9;transport=udp>;expires=60\r\n"
        "l:  22\r\n"
        "From: <sip:alice@10.0.0.2>\r\n"
        "\r\n"
        "c=IN IP4 198.51.100.1/127\r\n"
        "Via: 10.0.0.2\r\n";
    EXPECT_EQ(sip_alg_rewrite(sent, v4(198, 51, 100, 1, 9)), expected);
}

TEST(PeerSipAlg, OddMessagesPassUnharmed) {
    const platform::SocketAddress seen = v4(198, 51, 100, 1, 9);
    for (const std::string& text :
         {std::string(), std::string("no colon here"), std::string("Contact: *\n\n"),
          std::string("Via:\nContact:\n"), std::string("X: y\n\no=short line\nc=IN IP4\n"),
          std::string("Content-Length: many\n\nc=IN IP4 1.2.3.4\n")}) {
        const std::string got = sip_alg_rewrite(text, seen);
        if (text.find("1.2.3.4") == std::string::npos) {
            EXPECT_EQ(got, text);
        } else {
            EXPECT_EQ(got, "Content-Length: many\n\nc=IN IP4 198.51.100.1\n");
        }
    }
}

}  // namespace
