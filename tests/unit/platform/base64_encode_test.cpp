/*
 * Checks the encoder against fixed pairs, then feeds its output to the decoder, which must return
 * the same bytes without a fault offset.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.hpp"

namespace {

TEST(Base64Encode, TestVectorsOfRfc4648) {
    // The NUL pair needs its explicit length: built from the bare literal, the string would end at
    // the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"}, {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(platform::base64::encode(bytes), text) << text;
    }
}

TEST(Base64Encode, EveryByteValueSurvivesTheDecoder) {
    // Kept across the rounds, so its length is 257, 514, then 771: remainders 2, 1 and 0, giving
    // one pad, two pads and none.
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
        bytes += static_cast<char>(round);  // three lengths modulo 3
        const std::string text = platform::base64::encode(bytes);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const platform::base64::Decoded back = platform::base64::decode(text);
        EXPECT_EQ(back.error_offset, std::nullopt);
        EXPECT_EQ(back.bytes, bytes);
    }
}

}  // namespace
