// The call quality test's media packet: the RTP header, the test's fields at their offsets,
// the peer's fields and its own stream's header written in, and what decode() refuses.
#include <gtest/gtest.h>

#include <string>

#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;

// Builds one fixed probe, encodes it to a chosen length and checks the bytes as hex text or as
// substrings at fixed offsets. The encoded string is then the working material: reflect() and
// put_dscp_field() overwrite parts of it in place, and decode() turns it back into a probe and a
// reflection, or refuses it. The multi-byte fields of sample() have distinct bytes, so a shifted
// or byte-swapped field shows in a comparison. hex() reads bytes as unsigned, because a negative
// char would index outside its digit table.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

rtp::Probe sample() {
    rtp::Probe p;
    p.rtp = {.marker = true, .sequence = 0xBEEF, .timestamp = 0x01020304, .ssrc = 0xCAFEF00D};
    // Twelve rising bytes, a0 to ab, so that a cookie copied short or from the wrong offset is
    // seen.
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) p.cookie[i] = static_cast<std::uint8_t>(0xA0 + i);
    p.agent_seq = 0x00010203;
    p.agent_sent_ns = 0x1122334455667788ULL;
    return p;
}

TEST(RtpPacket, LayoutByteForByte) {
    // The head adds up to 64 bytes: 12 of RTP, 4 of magic, 12 of cookie, 4 of sequence, 8 of send
    // time and 24 of zeros. The filler is the rest, 172 - 64 = 108 bytes.
    const std::string d = rtp::encode(sample(), 172);
    ASSERT_EQ(d.size(), 172u);
    EXPECT_EQ(hex(d.substr(0, 64)),
              "8080beef01020304cafef00d"              // V=2, marker, PT 0, sequence, timestamp, SSRC
              "54546d64"                              // "TTmd"
              "a0a1a2a3a4a5a6a7a8a9aaab"              // cookie
              "00010203"                              // agent sequence
              "1122334455667788"                      // agent send time
              "0000000000000000" "00000000" "00000000" "00000000" "00000000");  // left for the peer
    EXPECT_EQ(d.substr(64), std::string(108, '\xFF'));  // mu-law silence
}

TEST(RtpPacket, SizesAndRoundTrip) {
    // Pairs of the length asked for and the length produced: 10 is raised to the 64 bytes of the
    // head, and 5000 is cut to 1200.
    for (const auto& [asked, length] : {std::pair<std::size_t, std::size_t>{10, 64}, {64, 64}, {1200, 1200}, {5000, 1200}}) {
        rtp::Probe p = sample();
        p.rtp.marker = false;
        const std::string d = rtp::encode(p, asked);
        EXPECT_EQ(d.size(), length);
        EXPECT_EQ(d.substr(12, 4), "TTmd");
        // The marker is the top bit of this byte and the payload type the rest, so with the marker
        // off it is 0x00 instead of the 0x80 of the layout test.
        EXPECT_EQ(static_cast<unsigned char>(d[1]), 0x00);
        const auto back = rtp::decode(d);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->probe.rtp.marker);
        EXPECT_EQ(back->probe.rtp.sequence, 0xBEEF);
        EXPECT_EQ(back->probe.rtp.timestamp, 0x01020304u);
        EXPECT_EQ(back->probe.rtp.ssrc, 0xCAFEF00Du);
        EXPECT_EQ(back->probe.cookie, p.cookie);
        EXPECT_EQ(back->probe.agent_seq, 0x00010203u);
        EXPECT_EQ(back->probe.agent_sent_ns, 0x1122334455667788ULL);
        EXPECT_EQ(back->reflection.peer_seq, 0u);
    }
    // Eight samples per millisecond: 20 * 8 = 160 and 30 * 8 = 240.
    EXPECT_EQ(rtp::samples_per_packet(20), 160u);
    EXPECT_EQ(rtp::samples_per_packet(30), 240u);
}

TEST(RtpPacket, ThePeersFieldsAndItsOwnStreamsHeader) {
    std::string d = rtp::encode(sample(), 200);
    // reflect() changes its argument, so the request is copied first for the comparisons below.
    const std::string before = d;
    rtp::reflect(d, {.marker = false, .sequence = 0x1234, .timestamp = 0x55667788, .ssrc = 0x0BADCAFE},
                 {.peer_received_ns = 0x0102030405060708ULL, .peer_hold_ns = 0x0A0B0C0D,
                     .peer_seq = 0x00071234, .peer_count = 0x00000042, .peer_map = 0x80000001});
    EXPECT_EQ(d.size(), before.size());  // never longer than the request
    EXPECT_EQ(hex(d.substr(0, 12)), "80001234556677880badcafe");  // marker cleared, the peer's stream
    EXPECT_EQ(hex(d.substr(40, 24)), "0102030405060708" "0a0b0c0d" "00071234" "00000042" "80000001");
    EXPECT_EQ(d.substr(12, 28), before.substr(12, 28));  // the agent's fields unchanged
    EXPECT_EQ(d.substr(64), before.substr(64));
    const auto back = rtp::decode(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reflection.peer_received_ns, 0x0102030405060708ULL);
    EXPECT_EQ(back->reflection.peer_hold_ns, 0x0A0B0C0Du);
    EXPECT_EQ(back->reflection.peer_count, 0x42u);
    EXPECT_EQ(back->reflection.peer_map, 0x80000001u);
    EXPECT_EQ(back->probe.rtp.ssrc, 0x0BADCAFEu);
}

TEST(RtpPacket, DecodeRefusesWhatIsNotATestDatagram) {
    const std::string good = rtp::encode(sample(), 172);
    // Takes the good datagram by reference but changes a copy, so the cases do not affect each
    // other.
    const auto changed = [&](std::size_t at, char value) {
        std::string d = good;
        d[at] = value;
        return d;
    };
    // The first byte of a good datagram is 0x80, version 2 in the top two bits. 0x40 turns that
    // into version 1, 0xA0 adds the padding bit and 0x81 a CSRC count of one. The magic is at
    // bytes 12 to 15. The SIP message is 27 + 60 = 87 bytes long, within the accepted lengths, so
    // its content must refuse it.
    const struct {
        const char* name;
        std::string datagram;
    } cases[] = {
        {"63 bytes", good.substr(0, 63)},
        {"1201 bytes", good + std::string(1029, '\xFF')},
        {"empty", ""},
        {"RTP version 1", changed(0, '\x40')},
        {"padding bit", changed(0, '\xA0')},
        {"a CSRC", changed(0, '\x81')},
        {"payload type 8", changed(1, '\x08')},
        {"another magic", changed(15, 'x')},
        {"the old open magic", changed(14, 'o')},
        {"a SIP message", std::string("INVITE sip:6000@x SIP/2.0\r\n") + std::string(60, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(rtp::decode(c.datagram), std::nullopt) << c.name;
    // The head alone is the shortest datagram accepted; filler is not required.
    EXPECT_TRUE(rtp::decode(good.substr(0, 64)));
}

}  // namespace

namespace {

TEST(RtpPacket, TheDscpFieldsFromSixtySixBytesOn) {
    // The agent asks for EF and leaves the peer's field 0xFF, which reads as unknown.
    std::string d = rtp::encode(sample(), 172);
    EXPECT_EQ(rtp::dscp_field(d, rtp::offset::wanted_dscp), std::nullopt);
    // Byte 64 becomes 0x2e, which is 46, and byte 65 keeps its filler value.
    rtp::put_dscp_field(d, rtp::offset::wanted_dscp, 46);
    EXPECT_EQ(hex(d.substr(64, 3)), "2effff");
    EXPECT_EQ(rtp::dscp_field(d, rtp::offset::wanted_dscp), 46);
    EXPECT_EQ(rtp::dscp_field(d, rtp::offset::received_dscp), std::nullopt);
    // A DSCP has six bits, so 0 and 63 are the ends of the range. A value outside it, or none, is
    // written as ff and reads back as empty, which also clears an earlier value.
    const struct {
        std::optional<int> written;
        const char* byte;
        std::optional<int> read;
    } cases[] = {{0, "00", 0}, {63, "3f", 63}, {64, "ff", std::nullopt}, {-1, "ff", std::nullopt},
                 {std::nullopt, "ff", std::nullopt}};
    for (const auto& c : cases) {
        rtp::put_dscp_field(d, rtp::offset::received_dscp, c.written);
        EXPECT_EQ(hex(d.substr(65, 1)), c.byte);
        EXPECT_EQ(rtp::dscp_field(d, rtp::offset::received_dscp), c.read);
    }
    EXPECT_EQ(d.size(), 172u);
    EXPECT_TRUE(rtp::decode(d));

    // Too short to carry them: nothing written, nothing read; a stray byte 64 of 0x2e in a
    // 65-byte packet is silence, not a request.
    std::string short_one = rtp::encode(sample(), 65);
    const std::string before = short_one;
    // Byte 64 exists in a 65-byte packet but byte 65 does not; the fields count as present only
    // when the packet holds both.
    rtp::put_dscp_field(short_one, rtp::offset::wanted_dscp, 46);
    EXPECT_EQ(short_one, before);
    short_one[64] = '\x2e';
    EXPECT_EQ(rtp::dscp_field(short_one, rtp::offset::wanted_dscp), std::nullopt);
    EXPECT_EQ(rtp::dscp_field(rtp::encode(sample(), 64), rtp::offset::wanted_dscp), std::nullopt);
}

}  // namespace
