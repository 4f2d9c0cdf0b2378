// The peer's STUN service: the answers a full RFC 5780 server gives, where they go and come
// from, their sizes, and what it refuses.
#include "peer/stun_responder.hpp"

#include <gtest/gtest.h>

#include "wire/stun_message.hpp"

namespace {

using testpeer::Clock;
using platform::udp::Datagram;
namespace stun = testtool::stun;

const platform::IpAddress primary = platform::IpAddress::v4_of(198, 51, 100, 2);
const platform::IpAddress secondary = platform::IpAddress::v4_of(198, 51, 100, 3);
const platform::SocketAddress client{platform::IpAddress::v4_of(203, 0, 113, 5), 40001};

platform::IpAddress v6(std::uint8_t last) {
    platform::IpAddress ip;
    ip.v6 = true;
    ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, last};
    return ip;
}

std::string request(std::uint32_t change = 0, bool with_change = true) {
    stun::Message m;
    m.transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (with_change) m.change_request = change;
    return stun::encode(m);
}

Datagram at(platform::IpAddress local, std::uint16_t port, std::string bytes,
            platform::SocketAddress source = client) {
    return Datagram{port, source, std::move(bytes), local, {}, {}};
}

bool same(const std::optional<platform::SocketAddress>& a, const platform::SocketAddress& b) {
    return a && platform::ip_key(a->ip) == platform::ip_key(b.ip) && a->port == b.port;
}

class PeerStun : public ::testing::Test {
protected:
    testpeer::StunResponder full{{.primary = primary, .secondary = secondary}};
    Clock::time_point now = Clock::now();
};

TEST_F(PeerStun, ChangeRequestMovesTheSourceNeverTheDestination) {
    const struct {
        platform::IpAddress arrived_ip;
        std::uint16_t arrived_port;
        std::uint32_t change;
        platform::IpAddress from_ip;
        std::uint16_t from_port;
    } cases[] = {
        {primary, 3478, 0, primary, 3478},
        {primary, 3478, stun::change_port, primary, 3479},
        {primary, 3478, stun::change_ip, secondary, 3478},
        {primary, 3478, stun::change_ip | stun::change_port, secondary, 3479},
        {secondary, 3479, stun::change_ip | stun::change_port, primary, 3478},
        {secondary, 3478, stun::change_port, secondary, 3479},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ip_text(c.arrived_ip) + ":" + std::to_string(c.arrived_port) + " change " +
                     std::to_string(c.change));
        const auto out = full.on_datagram(at(c.arrived_ip, c.arrived_port, request(c.change)), now);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(same(out[0].to, client));
        EXPECT_EQ(platform::ip_key(out[0].from), platform::ip_key(c.from_ip));
        EXPECT_EQ(out[0].from_port, c.from_port);
        EXPECT_LE(out[0].bytes.size(), testpeer::stun_max_answer);
        const auto answer = stun::decode(out[0].bytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, stun::binding_success);
        EXPECT_EQ(answer->transaction, stun::decode(request())->transaction);
        EXPECT_TRUE(same(answer->xor_mapped, client));
        EXPECT_TRUE(same(answer->mapped, client));
        EXPECT_TRUE(same(answer->response_origin, {c.from_ip, c.from_port}));
        // The alternate of the address the request arrived on.
        const platform::IpAddress other = c.arrived_ip.bytes == primary.bytes ? secondary : primary;
        EXPECT_TRUE(same(answer->other_address, {other, static_cast<std::uint16_t>(c.arrived_port == 3478 ? 3479 : 3478)}));
        EXPECT_TRUE(answer->fingerprint);
    }
    EXPECT_EQ(full.counts(), (testpeer::StunCounts{.answered = 6, .changed = 5}));
}

TEST_F(PeerStun, AnswersStayWithinTheBoundInBothFamilies) {
    // A standard client's smallest request is 20 bytes; the answer has a fixed bound.
    testpeer::StunResponder v6_full{{.primary = v6(2), .secondary = v6(3)}};
    const platform::SocketAddress v6_client{v6(9), 50000};
    auto out = v6_full.on_datagram(at(v6(2), 3478, request(0, false), v6_client), now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].bytes.size(), testpeer::stun_max_answer);
    const auto answer = stun::decode(out[0].bytes);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(same(answer->xor_mapped, v6_client));
    EXPECT_FALSE(answer->mapped);  // left out to stay within the bound
    EXPECT_TRUE(answer->other_address);

    out = full.on_datagram(at(primary, 3478, request(0, false)), now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 76u);
}

TEST_F(PeerStun, AWithoutSecondAddressAnswersPlainRequestsOnly) {
    testpeer::StunResponder plain{{}};
    auto out = plain.on_datagram(at(primary, 3478, request(0)), now);
    ASSERT_EQ(out.size(), 1u);
    const auto answer = stun::decode(out[0].bytes);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->other_address);
    EXPECT_TRUE(same(answer->response_origin, {primary, 3478}));
    EXPECT_TRUE(plain.on_datagram(at(primary, 3478, request(stun::change_port)), now).empty());
    EXPECT_EQ(plain.counts(), (testpeer::StunCounts{.answered = 1, .ignored = 1}));
}

TEST_F(PeerStun, RefusesAllButWellFormedBindingRequests) {
    stun::Message response;
    response.type = stun::binding_success;
    std::string response_port = request();
    response_port += std::string("\x00\x27\x00\x04\x0d\x96\x00\x00", 8);  // RESPONSE-PORT
    response_port[3] = static_cast<char>(response_port.size() - 20);
    std::string classic = request();
    classic[4] = 0;  // RFC 3489, without the magic cookie
    const std::string cases[] = {
        "", "GET / HTTP/1.0\r\n\r\n", stun::encode(response), response_port, classic,
        request().substr(0, 24), request() + std::string(600, '\0'),
    };
    for (const std::string& c : cases) EXPECT_TRUE(full.on_datagram(at(primary, 3478, c), now).empty()) << c.size();
    EXPECT_TRUE(full.on_datagram(at(primary, 3478, request(), {client.ip, 0}), now).empty()) << "port 0";
    EXPECT_EQ(full.counts().ignored, std::size(cases) + 1);
    EXPECT_EQ(full.counts().answered, 0u);
}

TEST_F(PeerStun, EachSourceWithinItsRateAndAllTogetherWithinTheCap) {
    testpeer::StunResponder limited{{.primary = primary,
                                     .secondary = secondary,
                                     .rate = {.per_second = 1, .burst = 3},
                                     .total = {.per_second = 1, .burst = 5, .max_sources = 1}}};
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += static_cast<int>(limited.on_datagram(at(primary, 3478, request()), now).size());
    EXPECT_EQ(answered, 3);
    // Other sources have buckets of their own, until the cap on all of them.
    for (std::uint8_t i = 0; i < 5; ++i) {
        const platform::SocketAddress source{platform::IpAddress::v4_of(203, 0, 113, 100 + i), 40000};
        answered += static_cast<int>(limited.on_datagram(at(primary, 3478, request(), source), now).size());
    }
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(limited.counts().rate_limited, 10u);
    // One second on, the first source has one more.
    EXPECT_EQ(limited.on_datagram(at(primary, 3478, request()), now + std::chrono::seconds(1)).size(), 1u);
    EXPECT_EQ(testpeer::stun_counts_text(limited.counts()), "stun: answered 6, changed 0, rate limit 10, ignored 0");
}

}  // namespace
