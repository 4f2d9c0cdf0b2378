// STUN Binding messages: the published sample of RFC 5769, the round trip of every attribute
// the probe and the peer use, and what decode() refuses.
#include <gtest/gtest.h>

#include <string>

#include "wire/stun_message.hpp"

namespace {

namespace stun = testtool::stun;

// Runs stun::decode() on a published response, on messages made by stun::encode() and on copies
// damaged by hand, and compares the fields or expects a refusal. The damaged copies are edited at
// fixed byte offsets, so those tests depend on the order in which encode() writes: the 20-byte
// header, then the attributes, with the fingerprint last. bytes() takes ints so that values above
// 0x7f can be listed without a cast at each use.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// RFC 5769 2.2, sample IPv4 response: SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY,
// FINGERPRINT.
const std::string rfc5769_response = bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
});

platform::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {platform::IpAddress::v4_of(a, b, c, d), port};
}

// An IPv6 address is XORed with the cookie and the transaction id, not with the cookie alone, so
// all sixteen bytes matter in the round trip.
platform::SocketAddress v6_sample() {
    platform::SocketAddress a;
    a.ip.v6 = true;
    a.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    a.port = 32853;
    return a;
}

// An attribute that was not decoded is an empty optional and equals no address, so a missing one
// fails the check without being dereferenced.
bool same(const std::optional<platform::SocketAddress>& a, const platform::SocketAddress& b) {
    return a && a->ip.v6 == b.ip.v6 && a->ip.bytes == b.ip.bytes && a->port == b.port;
}

TEST(StunMessage, ReadsThePublishedSampleResponse) {
    const std::optional<stun::Message> m = stun::decode(rfc5769_response);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, stun::binding_success);
    // The sample holds port a147 and address e112a643. XOR with the cookie 2112a442 gives 8055,
    // which is 32853, and c0000201, which is 192.0.2.1.
    EXPECT_TRUE(same(m->xor_mapped, v4(192, 0, 2, 1, 32853)));
    EXPECT_EQ(m->software, "test vector");
    EXPECT_TRUE(m->fingerprint);
    // Types below 0x8000 must be understood by the receiver. decode() does not fail on one it does
    // not know but lists it, leaving the decision to the caller.
    EXPECT_EQ(m->unknown_required, std::vector<std::uint16_t>{0x0008});  // MESSAGE-INTEGRITY

    std::string broken = rfc5769_response;
    broken[44] ^= 1;  // the mapped address: the fingerprint no longer matches
    EXPECT_FALSE(stun::decode(broken));
}

TEST(StunMessage, ChecksumIsTheCrc32OfV42) {
    // The usual check value of this CRC. The empty input gives 0 because the initial and the final
    // inversion cancel out.
    EXPECT_EQ(stun::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(stun::crc32(""), 0u);
}

TEST(StunMessage, EveryAttributeSurvivesARoundTripInBothFamilies) {
    // Each family has its own attribute length and its own XOR mask, so every attribute is written
    // and read once with each.
    for (const platform::SocketAddress& address : {v4(203, 0, 113, 9, 40001), v6_sample()}) {
        stun::Message m;
        m.type = stun::binding_success;
        m.transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        m.xor_mapped = address;
        m.mapped = address;
        m.response_origin = v4(198, 51, 100, 1, 3479);
        m.other_address = v4(198, 51, 100, 2, 3479);
        m.change_request = stun::change_ip | stun::change_port;
        m.padding = 30;  // written as 32
        m.software = "peer";
        m.fingerprint = true;
        const std::string wire = stun::encode(m);
        // encoded_size() has to count the same rounding to four bytes as encode() applies, here
        // the padding of 30 that becomes 32.
        EXPECT_EQ(wire.size(), stun::encoded_size(m));
        EXPECT_EQ(wire.size() % 4, 0u);
        const std::optional<stun::Message> back = stun::decode(wire);
        ASSERT_TRUE(back) << address.ip.v6;
        EXPECT_EQ(back->type, m.type);
        EXPECT_EQ(back->transaction, m.transaction);
        EXPECT_TRUE(same(back->xor_mapped, address));
        EXPECT_TRUE(same(back->mapped, address));
        EXPECT_TRUE(same(back->response_origin, *m.response_origin));
        EXPECT_TRUE(same(back->other_address, *m.other_address));
        EXPECT_EQ(back->change_request, m.change_request);
        EXPECT_EQ(back->padding, 32u);
        EXPECT_EQ(back->software, "peer");
        EXPECT_TRUE(back->fingerprint);
        EXPECT_TRUE(back->unknown_required.empty());
    }
}

TEST(StunMessage, AMinimalRequestIsTwentyBytes) {
    stun::Message m;
    m.transaction = {0xAA};
    const std::string wire = stun::encode(m);
    // Type 1 and length 0, then the cookie and the twelve transaction bytes; those not set are
    // zero. The length field does not count the header.
    EXPECT_EQ(wire, bytes({0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(stun::decode(wire));
    // A message without a fingerprint is accepted; the flag tells the caller that none was there.
    EXPECT_FALSE(stun::decode(wire)->fingerprint);
}

TEST(StunMessage, RefusesWhatBreaksTheFraming) {
    stun::Message m;
    m.xor_mapped = v4(10, 0, 0, 1, 5000);
    m.fingerprint = true;
    // Forty bytes: the header is 0 to 19, the address attribute 20 to 31 with its length at 22 and
    // 23 and its family at 25, and the fingerprint the last 8. The offsets in the cases below rely
    // on this.
    const std::string good = stun::encode(m);
    ASSERT_TRUE(stun::decode(good));

    auto with = [&](std::size_t at, int value) {
        std::string s = good;
        s[at] = static_cast<char>(value);
        return s;
    };
    // The header still states 20 bytes of attributes while 12 remain, so each use of this string
    // passes through with_length().
    const std::string xor_only = good.substr(0, good.size() - 8);  // no fingerprint
    // Writes the big-endian length at bytes 2 and 3, so that a message with added or removed bytes
    // agrees with its header again.
    auto with_length = [](std::string s, std::size_t length) {
        s[2] = static_cast<char>(length >> 8);
        s[3] = static_cast<char>(length & 0xFF);
        return s;
    };
    // Where bytes are appended the header's length is set to match. The doubled address, for
    // example, makes 32 + 12 = 44 bytes with a length of 44 - 20 = 24, so the framing adds up and
    // the repetition is what must be refused.
    const struct {
        const char* what;
        std::string in;
    } cases[] = {
        {"empty", ""},
        {"short header", good.substr(0, 19)},
        {"top bits set", with(0, 0x40)},
        {"wrong cookie", with(4, 0x22)},
        {"length longer than the bytes", with(3, good[3] + 4)},
        {"length not a multiple of 4", with_length(good + "\0\0", good.size() - 18)},
        {"attribute past the end", with_length(xor_only, 16).substr(0, 32) + bytes({0, 0x20, 0, 8})},
        {"attribute length past the end", with(23, 0x40)},
        {"unknown family", with(25, 0x03)},
        {"v4 family with v6 length", with(23, 20)},
        {"trailing after fingerprint", with_length(good + std::string(4, '\0'), good.size() - 16)},
        {"bad fingerprint", with(good.size() - 1, good.back() ^ 1)},
        {"twice the same address", with_length(xor_only + xor_only.substr(20), 24)},
        {"change request of 8 bytes",
         with_length(stun::encode(stun::Message{}) + bytes({0, 3, 0, 8, 0, 0, 0, 6, 0, 0, 0, 0}), 12)},
        {"too long", with_length(std::string(20, '\0') + std::string(stun::max_message, '\0'), stun::max_message)},
    };
    for (const auto& c : cases) EXPECT_FALSE(stun::decode(c.in)) << c.what;
}

TEST(StunMessage, SkipsUnknownOptionalAttributesAndListsRequiredOnes) {
    std::string wire = stun::encode(stun::Message{});
    // The first attribute has a type from 0x8000 up, which may be ignored. Its length of 3 leaves
    // out the zero byte that pads it to 4, so a decoder that skipped only 3 bytes would misread
    // the next one.
    wire += bytes({0x80, 0x77, 0, 3, 'a', 'b', 'c', 0, 0x00, 0x27, 0, 4, 0x0d, 0x96, 0, 0});
    // Two attributes of 8 bytes each were added after encoding, so the header's length has to be
    // set by hand.
    wire[3] = 16;
    const std::optional<stun::Message> m = stun::decode(wire);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->unknown_required, std::vector<std::uint16_t>{stun::attr_response_port});
}

}  // namespace
