// Reading SIP messages: where the head ends, header lines by long and compact names, and
// where a message on a stream ends; and query values.
#include "platform/sip_message.hpp"

#include <gtest/gtest.h>


namespace {

TEST(SipMessage, MessageLengthOnAStream) {
    struct Case {
        const char* name;
        std::string stream;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {"head incomplete", "INVITE x SIP/2.0\r\nContent-Length: 4\r\n", std::nullopt},
        {"body incomplete", "INVITE x SIP/2.0\r\nContent-Length: 4\r\n\r\nab", std::nullopt},
        {"whole, more behind", "INVITE x SIP/2.0\r\nContent-Length: 4\r\n\r\nabcdNEXT", 43},
        {"compact name, LF ends", "INVITE x SIP/2.0\nl: 2\n\nab", 25},
        {"no Content-Length: no body", "OPTIONS x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\nrest", 38},
        {"Content-Length not a number", "INVITE x SIP/2.0\r\nContent-Length: 4x\r\n\r\nabcd", std::nullopt},
        {"Content-Length beyond any message", "INVITE x SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::sip::message_length(c.stream), c.length);
    }
}

TEST(SipMessage, HeaderLinesStopAtTheBody) {
    const std::string m = "SIP/2.0 480 X\r\nv: SIP/2.0/UDP a\r\nNo colon here\r\nCSeq :  1 INVITE \r\n\r\nVia: body";
    const auto lines = platform::sip::header_lines(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(platform::sip::header_is(lines[0], "Via", 'v'));
    EXPECT_FALSE(platform::sip::header_is(lines[0], "Via"));
    EXPECT_EQ(lines[1].name, "CSeq");
    EXPECT_EQ(lines[1].value, "1 INVITE");
    EXPECT_EQ(lines[1].line, "CSeq :  1 INVITE ");
    EXPECT_EQ(platform::sip::body_offset(m), m.find("Via: body"));
}

}  // namespace
