// The load connection's header and reply: their bytes, and what the readers refuse.
#include <gtest/gtest.h>

#include <string>

#include "wire/load_messages.hpp"

namespace {

namespace load = testtool::load;

load::Header sample() {
    load::Header h;
    h.direction = load::Direction::up;
    // The cookie's twelve bytes run from 0xF0 to 0xFB. All differ, so a shifted or reversed copy
    // would show.
    for (std::size_t i = 0; i < h.cookie.size(); ++i) h.cookie[i] = static_cast<std::uint8_t>(0xF0 + i);
    return h;
}

TEST(LoadMessages, HeaderBytesAndRoundTrip) {
    const std::string bytes = load::encode_header(sample());
    ASSERT_EQ(bytes.size(), load::header_size);
    // The length 8 is given because the literal holds NUL bytes. In order: four bytes of magic,
    // the version, the direction and two bytes of padding.
    EXPECT_EQ(bytes.substr(0, 8), std::string("TTld\x01\x01\0\0", 8));
    // The cookie fills bytes 8 to 19. The cast matters where char is signed, since 0xF0 would then
    // compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0xF0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[19]), 0xFB);
    for (load::Direction d : {load::Direction::up, load::Direction::down}) {
        load::Header h = sample();
        h.direction = d;
        const std::optional<load::Header> back = load::decode_header(load::encode_header(h));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->direction, d);
        EXPECT_EQ(back->cookie, h.cookie);
    }
}

TEST(LoadMessages, HeaderReaderRefusesAnythingElse) {
    const std::string good = load::encode_header(sample());
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Changes one byte in a fresh copy of a valid header, so each refusal has a single cause.
    auto with = [&](std::size_t at, char c) {
        std::string b = good;
        b[at] = c;
        return b;
    };
    // The length must match exactly, so a longer input is refused and not read up to the header's
    // end. Version and direction are tried on both sides of their valid values, and padding must
    // be zero.
    const Case cases[] = {
        {"empty", ""},
        {"one byte short", good.substr(0, load::header_size - 1)},
        {"one byte long", good + "x"},
        {"magic", with(0, 'X')},
        {"version 0", with(4, '\0')},
        {"version 2", with(4, '\x02')},
        {"direction 0", with(5, '\0')},
        {"direction 3", with(5, '\x03')},
        {"padding", with(7, '\x01')},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost:"},
    };
    for (const Case& c : cases) EXPECT_FALSE(load::decode_header(c.bytes)) << c.what;
}

TEST(LoadMessages, Replies) {
    for (load::Status s : {load::Status::accepted, load::Status::session_full, load::Status::busy,
                           load::Status::time_over}) {
        const std::string bytes = load::encode_reply(s);
        ASSERT_EQ(bytes.size(), load::reply_size);
        EXPECT_EQ(load::decode_reply(bytes), s);
        EXPECT_FALSE(load::status_text(s).empty());
    }
    std::string unknown = load::encode_reply(load::Status::accepted);
    // Byte 5 holds the status. The rest is still a valid reply, so only the unknown value can
    // cause the refusal.
    unknown[5] = '\x04';
    EXPECT_FALSE(load::decode_reply(unknown));
    EXPECT_FALSE(load::decode_reply(load::encode_reply(load::Status::busy).substr(0, 7)));
    EXPECT_FALSE(load::decode_reply(load::encode_header(sample()).substr(0, 8)));  // a header is no reply
}

}  // namespace
