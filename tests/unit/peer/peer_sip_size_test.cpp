// The peer's size service: what it answers, and that no source ever gets more bytes than it
// sent within the credit's lapse, whatever it asks for.
#include <gtest/gtest.h>

#include <string>

#include "peer/sip_size_service.hpp"
#include "wire/sip_size_messages.hpp"

namespace {

using testpeer::Clock;
using testpeer::SizeService;
using wire::SizeKind;

const platform::SocketAddress source{platform::IpAddress::v4_of(192, 0, 2, 2), 40000};
const platform::SocketAddress other{platform::IpAddress::v4_of(192, 0, 2, 3), 40000};

std::string request(wire::SizeField field, std::size_t total) {
    return wire::size_request({.host = "peer",
                               .local = source,
                               .call_id = "c",
                               .tag = "t",
                               .branch = "b",
                               .field = std::move(field),
                               .total = total});
}

TEST(PeerSizeService, AcknowledgesUpAndAnswersDownOfTheSizeAsked) {
    SizeService service({});
    const Clock::time_point now = Clock::now();
    const std::string up = request(wire::size_field(SizeKind::up, 1), 1400);
    const auto ack = service.on_datagram(up, source, now);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->dont_fragment);
    EXPECT_EQ(wire::read_size_reply(ack->bytes)->field.size, 1400u);

    // Credit is never answered; it pays for a download larger than the request.
    EXPECT_FALSE(service.on_datagram(request(wire::size_field(SizeKind::credit, 2), 1000), source, now));
    const auto down = service.on_datagram(request(wire::size_field(SizeKind::down, 2, 2000, true), 1000), source, now);
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->dont_fragment);
    EXPECT_EQ(down->bytes.size(), 2000u);
    EXPECT_TRUE(wire::read_size_reply(down->bytes)->intact);
    EXPECT_EQ(service.counts().answered, 2u);
}

TEST(PeerSizeService, NeverSendsASourceMoreThanItReceivedFromIt) {
    SizeService service({});
    Clock::time_point now = Clock::now();
    // Two sources ask for the largest download with small requests, one twice as often:
    // each gets no more than it sent itself, and only what it paid for.
    std::size_t received[2] = {0, 0};
    std::size_t sent[2] = {0, 0};
    const platform::SocketAddress sources[2] = {source, other};
    for (int i = 0; i < 60; ++i) {
        for (int who = 0; who < 2; ++who) {
            if (who == 1 && i % 2 == 1) continue;
            const std::string ask = request(wire::size_field(SizeKind::down, i, 8000), 600);
            received[who] += ask.size();
            if (auto a = service.on_datagram(ask, sources[who], now)) sent[who] += a->bytes.size();
            EXPECT_LE(sent[who], received[who]);
        }
        now += std::chrono::milliseconds(100);
    }
    EXPECT_EQ(sent[0], 8000u * (60 * 600 / 8000));
    EXPECT_EQ(sent[1], 8000u * (30 * 600 / 8000));
    EXPECT_GT(service.counts().refused_credit, 0u);

    // Credit lapses: what was paid for more than the lapse ago buys nothing now.
    SizeService lapsing({});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
        (void)lapsing.on_datagram(request(wire::size_field(SizeKind::credit, 1), 1000), source, t0);
    }
    EXPECT_EQ(lapsing.credit(source.ip, t0), 10000u);
    EXPECT_EQ(lapsing.credit(source.ip, t0 + std::chrono::seconds(5)), 0u);
    EXPECT_FALSE(lapsing.on_datagram(request(wire::size_field(SizeKind::down, 1, 4000), 600), source,
                                     t0 + std::chrono::seconds(6)));
    // Credit is capped.
    for (int i = 0; i < 40; ++i) {
        (void)lapsing.on_datagram(request(wire::size_field(SizeKind::credit, 1), 1000), source, t0);
    }
    EXPECT_EQ(lapsing.credit(source.ip, t0), 16384u);
}

TEST(PeerSizeService, RateLimitedPerSourceAndCappedInAll) {
    testpeer::SizeServiceSettings settings;
    settings.per_source.burst = 5;
    settings.per_source.per_second = 1;
    settings.in_all.burst = 8;
    settings.in_all.per_second = 1;
    SizeService service(settings);
    const Clock::time_point now = Clock::now();
    const std::string up = request(wire::size_field(SizeKind::up, 1), 500);
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += service.on_datagram(up, source, now) ? 1 : 0;
    EXPECT_EQ(answered, 5);
    for (int i = 0; i < 10; ++i) answered += service.on_datagram(up, other, now) ? 1 : 0;
    EXPECT_EQ(answered, 8);
    EXPECT_EQ(service.counts().refused_rate, 12u);
    EXPECT_EQ(testpeer::size_counts_text(service.counts()),
              "size test: answered 8, refused 12 (rate limit 12, credit 0), unreadable 0");
}

TEST(PeerSizeService, OversizedAndUnreadableRequestsGetNothing) {
    SizeService service({});
    const Clock::time_point now = Clock::now();
    EXPECT_FALSE(service.on_datagram(request(wire::size_field(SizeKind::up, 1), 8001), source, now));
    std::string bad = request(wire::size_field(SizeKind::down, 1, 500), 600);
    bad.replace(bad.find("size=500"), 8, "size=300");
    EXPECT_FALSE(service.on_datagram(bad, source, now));
    EXPECT_EQ(service.counts().unreadable, 2u);
    EXPECT_EQ(service.counts().answered, 0u);
}

}  // namespace
