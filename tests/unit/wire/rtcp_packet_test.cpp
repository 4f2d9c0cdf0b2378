// The call quality test's open and close exchanges as compound RTCP: the layouts byte for
// byte, the round trip of every field, RFC 5761's telling apart of RTCP from the media, and
// what decode() refuses.
#include <gtest/gtest.h>

#include <string>

#include "wire/rtcp_packet.hpp"

namespace {

namespace rtcp = testtool::rtcp;
namespace rtp = testtool::rtp;

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char keeps the shift from giving a negative index for bytes of 0x80 and
    // above.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

rtp::Cookie cookie() {
    rtp::Cookie c{};
    // Twelve bytes from 0xA0 to 0xAB, easy to find again in the hex dumps below.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0xA0 + i);
    return c;
}

rtcp::Open open_sample() {
    // The fields hold different values with different bytes inside, so a swapped field or a wrong
    // byte order changes the expected text.
    return {.ssrc = 0xCAFEF00D, .cookie = cookie(), .nonce = 0x01020304, .first_sequence = 0xBEEF,
            .first_timestamp = 0x11223344, .agent_sent_ns = 0x1122334455667788ULL};
}

rtcp::Close close_sample() {
    // The three counters sent, answered and received differ by one each, 1000, 998 and 999, so
    // that a mix-up among them cannot go unnoticed.
    return {.ssrc = 0xCAFEF00D, .rtp_timestamp = 0x01020304, .packets = 1000, .octets = 160000, .cookie = cookie(),
            .sent = 1000, .agent_sent_ns = 0x1122334455667788ULL, .peer_received_ns = 0x0102030405060708ULL,
            .peer_hold_ns = 0x0A0B0C0D, .peer_answered = 998, .peer_received = 999, .peer_map = 0xFFFFFFFE};
}

TEST(RtcpPacket, OpenLayoutByteForByte) {
    const std::string d = rtcp::encode(open_sample(), rtcp::agent_cname);
    ASSERT_EQ(d.size(), rtcp::open_size);
    // The length field of an RTCP packet counts 32-bit words less one. The values 1, 4 and 10
    // therefore stand for 8, 20 and 44 bytes, together the 72 of an open.
    EXPECT_EQ(hex(d),
              "80c90001cafef00d"                                  // RR, no report blocks
              "81ca0004cafef00d" "0108" "74657374746f6f6c" "0000"  // SDES, CNAME "testtool", end
              "80cc000acafef00d" "54546f70"                       // APP subtype 0, "TTop"
              "a0a1a2a3a4a5a6a7a8a9aaab"                          // cookie
              "01020304" "beef0000" "11223344"                    // nonce, first sequence, first timestamp
              "1122334455667788");                                // agent send time
}

TEST(RtcpPacket, CloseLayoutByteForByte) {
    // The four packets start at 0, 28, 48 and 108, which the slices below follow, and the whole
    // takes 116 bytes. The CNAME is the peer's here, and with eight letters like the agent's it
    // leaves the layout unchanged.
    const std::string d = rtcp::encode(close_sample(), rtcp::peer_cname);
    ASSERT_EQ(d.size(), rtcp::close_size);
    // The eight zero bytes after the SSRC are the report's NTP time, which is not filled in. 3e8
    // is 1000 packets and 27100 is 160000 octets.
    EXPECT_EQ(hex(d.substr(0, 28)), "80c80006cafef00d" "0000000000000000" "01020304" "000003e8" "00027100");  // SR
    EXPECT_EQ(hex(d.substr(28, 20)), "81ca0004cafef00d" "0108" "7465737470656572" "0000");  // "testpeer"
    EXPECT_EQ(hex(d.substr(48, 12)), "80cc000ecafef00d" "5454636c");                       // APP "TTcl"
    EXPECT_EQ(hex(d.substr(60, 48)),
              "a0a1a2a3a4a5a6a7a8a9aaab" "000003e8" "1122334455667788" "0102030405060708" "0a0b0c0d"
              "000003e6" "000003e7" "fffffffe");
    EXPECT_EQ(hex(d.substr(108)), "81cb0001cafef00d");  // BYE
}

TEST(RtcpPacket, RoundTripAndTellingRtcpFromMedia) {
    const auto open = rtcp::decode(rtcp::encode(open_sample(), rtcp::agent_cname));
    // Both the presence and the type are asserted, since std::get on the other alternative would
    // throw.
    ASSERT_TRUE(open && std::holds_alternative<rtcp::Open>(*open));
    EXPECT_EQ(std::get<rtcp::Open>(*open), open_sample());
    const auto close = rtcp::decode(rtcp::encode(close_sample(), rtcp::agent_cname));
    ASSERT_TRUE(close && std::holds_alternative<rtcp::Close>(*close));
    EXPECT_EQ(std::get<rtcp::Close>(*close), close_sample());

    EXPECT_TRUE(rtcp::is_control(rtcp::encode(open_sample(), rtcp::agent_cname)));
    EXPECT_TRUE(rtcp::is_control(rtcp::encode(close_sample(), rtcp::agent_cname)));
    rtp::Probe media;
    media.rtp.marker = true;
    // The second byte decides. With the marker it is 0x80, or 128, the closest a PT 0 packet comes
    // to the RTCP types, and still below them.
    EXPECT_FALSE(rtcp::is_control(rtp::encode(media, 172)));  // 0x80: PT 0 with the marker
    media.rtp.marker = false;
    EXPECT_FALSE(rtcp::is_control(rtp::encode(media, 172)));
    // One byte has no packet type to look at, so it is not taken as control.
    EXPECT_FALSE(rtcp::is_control("\x80"));
    // 223 is the last type counted as RTCP and 224 the first one past it.
    EXPECT_TRUE(rtcp::is_control(std::string("\x80\xDF", 2)));   // 223
    EXPECT_FALSE(rtcp::is_control(std::string("\x80\xE0", 2)));  // 224
}

TEST(RtcpPacket, DecodeRefusesWhatIsNotAnOpenOrClose) {
    const std::string open = rtcp::encode(open_sample(), rtcp::agent_cname);
    const std::string close = rtcp::encode(close_sample(), rtcp::agent_cname);
    // Takes the datagram by value, so open and close stay intact for the cases that follow.
    const auto changed = [](std::string d, std::size_t at, char value) {
        d[at] = value;
        return d;
    };
    // The offsets follow the layouts above. In an open, RR starts at 0, SDES at 8 and APP at 28,
    // so 15 and 35 are the last bytes of their SSRCs and 59 lies in the zero bytes after the first
    // sequence. In a close, BYE starts at 108, with its type at 109 and its SSRC ending at 115.
    // The last case has exactly the size of an open, so length alone must not be enough.
    const struct {
        const char* name;
        std::string datagram;
    } cases[] = {
        {"empty", ""},
        {"open cut short", open.substr(0, 71)},
        {"open with a word more", open + std::string(4, '\0')},
        {"close cut short", close.substr(0, 108)},
        {"RTCP version 1", changed(open, 0, '\x40')},
        {"RR with a report block", changed(open, 0, '\x81')},
        {"SR for RR", changed(open, 1, '\xC8')},
        {"RR length 2", changed(open, 3, '\x02')},
        {"SDES of another SSRC", changed(open, 15, '\x0E')},
        {"SDES item NAME for CNAME", changed(open, 16, '\x02')},
        {"APP of another SSRC", changed(open, 39 - 4, '\x0E')},
        {"APP subtype 1", changed(open, 28, '\x81')},
        {"another APP name", changed(open, 39, 'x')},
        {"open's reserved bytes", changed(open, 59, '\x01')},
        {"close named TTop", changed(close, 58, 'o')},
        {"close without BYE", changed(close, 109, '\xCC')},
        {"BYE of another SSRC", changed(close, 115, '\x0E')},
        {"a media packet of 72 bytes", rtp::encode(rtp::Probe{}, 72)},
    };
    // An empty optional is expected for each fault, so a packet that is wrong in one byte is
    // refused whole.
    for (const auto& c : cases) EXPECT_EQ(rtcp::decode(c.datagram), std::nullopt) << c.name;
}

}  // namespace
