// What the test peer sends back: base64 on the SIP port, echoes on the probe ports, nothing for
// oversized datagrams; and the responder's silent ports and counts.
#include <gtest/gtest.h>

#include <string>

#include "peer/datagram_reply.hpp"
#include "peer/responder.hpp"
#include "peer/sip_alg.hpp"
#include "platform/base64.hpp"
#include "testtool/probes/sip_invite.hpp"

namespace {

using testpeer::AlgSettings;
using testpeer::reply_for;

// The port equals the local_port written in agent_invite(), so the source seen and the address in
// the message agree unless a test passes another source.
const platform::SocketAddress source{platform::IpAddress::v4_of(127, 0, 0, 1), 40000};

// Branch, tag and call id are fixed, so each call yields the same text and the tests can compare
// an answer with a fresh call.
std::string agent_invite() {
    return testtool::sip_invite({.host = "127.0.0.1", .local_ip = "127.0.0.1", .local_port = 40000,
                                 .branch = "abcdefghijklmn", .tag = "abcdefghi",
                                 .call_id = "abcdefghijklmnopqrxy"});
}

// A missing answer is recorded as a failure and gives an empty string, which avoids dereferencing
// an empty optional. No error_offset means that the whole answer was valid base64.
std::string decoded(const std::optional<std::string>& answer) {
    EXPECT_TRUE(answer);
    if (!answer) return {};
    const platform::base64::Decoded d = platform::base64::decode(*answer);
    EXPECT_EQ(d.error_offset, std::nullopt);
    return d.bytes;
}

TEST(PeerDatagramReply, SipPortRepliesWithTheDatagramAsItArrivedInBase64) {
    // The length of 15 is given because the text holds a zero byte, at which a plain C string
    // would stop after "INVITE". The blank after \x80 also matters: an "e" right behind it would
    // be read as another hex digit.
    const std::string binary("INVITE\0\r\n\xff\x80 end", 15);
    // The empty datagram belongs here as well: it gets an answer, which is not the same as
    // nullopt.
    for (const std::string& datagram : {agent_invite(), binary, std::string()}) {
        const auto answer = reply_for(5060, datagram, source, {});
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, platform::base64::encode(datagram));
        EXPECT_EQ(decoded(answer), datagram);
    }
}

TEST(PeerDatagramReply, ProbePortsEchoAndOtherPortsStayQuiet) {
    const std::string payload = "test payload, port 15000";
    const AlgSettings rewrite{.rewrite = true, .address = std::nullopt};
    for (std::uint16_t port : {15000, 15100, 17500, 20000}) {
        EXPECT_EQ(reply_for(port, payload, source, {}), payload) << port;
        // The ALG rewrite is switched on here and yet the INVITE comes back unchanged: probe ports
        // echo whatever they get.
        EXPECT_EQ(reply_for(port, agent_invite(), source, rewrite), agent_invite()) << port;
    }
    // Ports close to the answering ones, to show that lying inside or near the range is not
    // enough.
    for (std::uint16_t port : {5061, 14900, 15050, 20100}) {
        EXPECT_EQ(reply_for(port, payload, source, {}), std::nullopt) << port;
    }
    EXPECT_EQ(testpeer::service_ports().size(), 53u);
}

TEST(PeerDatagramReply, DatagramsOver8192BytesGetNoReply) {
    const std::string largest(8192, 'x');
    const auto sip = reply_for(5060, largest, source, {});
    ASSERT_TRUE(sip);
    // Base64 writes 4 characters for every 3 bytes begun: 8192 bytes make 2731 groups, and 2731 *
    // 4 = 10924.
    EXPECT_EQ(sip->size(), 10924u);  // the largest answer there is
    EXPECT_EQ(sip->find('\n'), std::string::npos);
    EXPECT_EQ(reply_for(15000, largest, source, {}), largest);
    // One byte over the limit silences the SIP port and the probe ports alike.
    EXPECT_EQ(reply_for(5060, largest + "x", source, {}), std::nullopt);
    EXPECT_EQ(reply_for(15000, largest + "x", source, {}), std::nullopt);
}

TEST(PeerDatagramReply, AlgRewriteUsesTheSourceSeenOrTheGivenAddress) {
    const platform::SocketAddress seen{platform::IpAddress::v4_of(198, 51, 100, 20), 40000};
    const std::string full = testpeer::sip_alg_rewrite(agent_invite(), seen);
    const std::string answer_seen =
        decoded(reply_for(5060, agent_invite(), seen, {.rewrite = true, .address = {}}));
    // Only a prefix is compared, because a rewrite that has grown is cut to fit the base64 size of
    // the original message. The search for the Via below keeps an empty answer from passing.
    EXPECT_EQ(answer_seen, full.substr(0, answer_seen.size()));
    EXPECT_NE(answer_seen.find("Via: SIP/2.0/UDP 198.51.100.20:40000;"), std::string::npos);

    const platform::IpAddress given = platform::IpAddress::v4_of(203, 0, 113, 7);
    const std::string answer =
        decoded(reply_for(5060, agent_invite(), source, {.rewrite = true, .address = given}));
    EXPECT_NE(answer.find("Via: SIP/2.0/UDP 203.0.113.7:40000;"), std::string::npos);
    // The given address replaces only the IP; the port is still the 40000 of the source seen.
    EXPECT_EQ(answer, testpeer::sip_alg_rewrite(agent_invite(), {given, 40000}).substr(0, answer.size()));
}

TEST(PeerDatagramReply, AlgRewriteNeverOutgrowsTheBase64OfTheMessageAsItArrived) {
    // One-letter hosts that the rewrite lengthens: a message of them grew 6.9 times.
    std::string hosts = "INVITE sip:a SIP/2.0\n";
    // Each round adds two one-letter hosts, in the short forms of Via and Contact, so nearly every
    // line grows when a full address is written in.
    for (int i = 0; i < 60; ++i) hosts += "v:U a\nm:<sip:b>\n";
    hosts += "\n";
    const platform::IpAddress long_v6 = *platform::parse_ip("2001:db8:ffff:ffff:ffff:ffff:ffff:fffe");
    struct Case {
        const char* name;
        std::string message;
        AlgSettings alg;
    };
    const Case cases[] = {
        {"one-letter hosts", hosts, {.rewrite = true, .address = {}}},
        {"the probe's INVITE, a longer address written", agent_invite(), {.rewrite = true, .address = long_v6}},
        {"the probe's INVITE, the source seen", agent_invite(), {.rewrite = true, .address = {}}},
    };
    const platform::SocketAddress far{platform::IpAddress::v4_of(198, 51, 100, 222), 65000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works out the uncut rewrite the same way as the reply: the given address if there is
        // one, else the source's, and the source's port in both cases.
        const std::string full = testpeer::sip_alg_rewrite(c.message, {c.alg.address.value_or(far.ip), far.port});
        // Without growth the limit below would hold by itself and the case would prove nothing.
        ASSERT_GT(full.size(), c.message.size());  // the rewrite does grow it
        const auto answer = reply_for(5060, c.message, far, c.alg);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), testpeer::base64_bound(c.message.size()));
        // The answer fills its allowance exactly. A message of 100 bytes, for example, encodes to
        // 34 * 4 = 136 characters, which leaves room for up to 102 bytes of the rewrite.
        EXPECT_EQ(answer->size(), platform::base64::encode(c.message).size());
        // What it carries is the rewrite, as far as it fits.
        const std::string carried = decoded(answer);
        EXPECT_EQ(carried, full.substr(0, carried.size()));
    }
    // Covers each remainder of a division by 3, plus nothing at all and the largest datagram: the
    // encoded sizes are 0, 4, 4, 4, 8 and 10924.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 8192u}) {
        EXPECT_EQ(testpeer::base64_bound(n), platform::base64::encode(std::string(n, 'x')).size()) << n;
    }
}

TEST(PeerDatagramReply, RewriteThatGrowsPast8192BytesGetsNoReply) {
    // Padding up to the limit, then Via lines whose short address the rewrite lengthens.
    std::string message = "INVITE sip:x SIP/2.0\n";
    for (int i = 0; i < 20; ++i) message += "Via: SIP/2.0/UDP 1.2.3.4:5;branch=z\n";
    message += "X-Pad: " + std::string(8192 - message.size() - 9, 'p') + "\n";
    message += "\n";
    ASSERT_EQ(message.size(), 8192u);
    // At the limit and without a rewrite, the message is still answered.
    EXPECT_TRUE(reply_for(5060, message, source, {}));
    EXPECT_EQ(reply_for(5060, message, source, {.rewrite = true, .address = {}}), std::nullopt);
}

TEST(PeerResponder, SilentPortsSizeAndRateAreCountedApart) {
    testpeer::ResponderSettings settings;
    // Two replies are available at once. The same now is passed to each call, so no time goes by
    // and the bucket does not refill during the test.
    settings.rate = {.per_second = 1, .burst = 2, .max_sources = 10};
    settings.silent_ports = {15500};
    testpeer::Responder responder(settings);
    const auto now = testpeer::Clock::now();

    // A silent port and an oversized datagram leave the bucket alone: two answers still follow
    // from the same source before it runs empty.
    EXPECT_EQ(responder.on_datagram(15500, "x", source, now), std::nullopt);
    EXPECT_EQ(responder.on_datagram(15000, std::string(8193, 'x'), source, now), std::nullopt);
    EXPECT_EQ(responder.on_datagram(15000, "a", source, now), "a");
    // The single byte 0x62 gives the 6-bit values 24 and 32, "Y" and "g", and two signs of
    // padding.
    EXPECT_EQ(responder.on_datagram(5060, "b", source, now), "Yg==");
    EXPECT_EQ(responder.on_datagram(15000, "c", source, now), std::nullopt);  // bucket empty
    // Not a SIP request on the variants' port, a port that answers nothing: no reply, and not
    // for being too large.
    const platform::SocketAddress other{platform::IpAddress::v4_of(127, 0, 0, 2), 40000};
    // A different source, so the empty bucket of the first does not apply and both datagrams are
    // counted as ignored, not as refused by rate.
    EXPECT_EQ(responder.on_datagram(5080, "hello", other, now), std::nullopt);
    EXPECT_EQ(responder.on_datagram(5061, "hello", other, now), std::nullopt);

    // The five numbers add up to the seven datagrams sent, as each is counted under one heading.
    EXPECT_EQ(responder.counts(),
              (testpeer::Counts{.answered = 2, .refused_rate = 1, .refused_size = 1, .silenced = 1,
                                .ignored = 2, .media = std::nullopt}));
    // The text sums both kinds of refusal, 1 + 1 = 2, and then lists them apart.
    EXPECT_EQ(testpeer::counts_text(responder.counts()),
              "answered 2, refused 2 (rate limit 1, too large 1), silent 1, ignored 2");
}

}  // namespace

namespace {

TEST(PeerDatagramReply, VariantsGetASipResponseWhileTheProbesInviteKeepsItsBase64) {
    // The 300 bytes of padding give the SIP response room to stay within the size of the request,
    // which is checked below.
    const std::string padded =
        "INVITE sip:6000@p SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:40000;rport;branch=z9hG4bKx\r\n"
        "CSeq: 20 INVITE\r\nX-Padding: " + std::string(300, 'x') + "\r\nContent-Length: 0\r\n\r\n";
    const AlgSettings rewrite{.rewrite = true, .address = platform::IpAddress::v4_of(203, 0, 113, 7)};
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string datagram;
        AlgSettings alg;
        // Tells the two kinds of answer apart: a SIP response, or the datagram in base64.
        bool sip_answer;
        // Whether the ALG address shows up in the answer. On 5080 it must not, although that row
        // has the rewrite switched on.
        bool rewritten;
    };
    const Case cases[] = {
        {"the probe's INVITE on 5060", 5060, agent_invite(), {}, false, false},
        {"a padded variant on 5060", 5060, padded, {}, true, false},
        {"a padded variant on 5060 through the simulated ALG", 5060, padded, rewrite, true, true},
        {"5080 passes the simulated ALG", 5080, padded, rewrite, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = reply_for(c.port, c.datagram, source, c.alg);
        ASSERT_TRUE(answer);
        // A SIP response may not be larger than its request. For base64 the + 4 covers the last,
        // partly filled group: 100 bytes encode to 136 characters, and the bound is 133 + 4 = 137.
        EXPECT_LE(answer->size(), c.sip_answer ? c.datagram.size() : c.datagram.size() * 4 / 3 + 4);
        // rfind with position 0 looks only at the start of the answer, so this is a prefix check.
        EXPECT_EQ(answer->rfind("SIP/2.0 480 ", 0) == 0, c.sip_answer);
        EXPECT_EQ(answer->find("203.0.113.7") != std::string::npos, c.rewritten) << *answer;
    }
}

}  // namespace
