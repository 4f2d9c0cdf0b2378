#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct DecodeCase {
    const char* name;
    std::string input;
    std::string bytes;                    // what is kept
    std::optional<std::size_t> offset;    // the fault's offset, if any
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, KeepsCompleteGroupsAndReportsTheFault) {
    const platform::base64::Decoded d = platform::base64::decode(GetParam().input);
    EXPECT_EQ(d.bytes, GetParam().bytes);
    EXPECT_EQ(d.error_offset, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, Base64Decode,
    ::testing::Values(
        DecodeCase{"Empty", "", "", std::nullopt},
        DecodeCase{"OneGroup", "QUJD", "ABC", std::nullopt},
        DecodeCase{"TwoPads", "QQ==", "A", std::nullopt},
        DecodeCase{"OnePad", "QUI=", "AB", std::nullopt},
        DecodeCase{"LeftoverBitsAllowed", "QR==", "A", std::nullopt},
        DecodeCase{"WholeAlphabet", "+/+/", "\xfb\xff\xbf", std::nullopt},
        DecodeCase{"CrLfAnywhere", "QU\r\nJD\r\nRE\nVG\r", "ABCDEF", std::nullopt},
        DecodeCase{"LineEndsBetweenPads", "QQ=\r\n=\r\n", "A", std::nullopt},
        DecodeCase{"OnlyLineEnds", "\r\n\r\n", "", std::nullopt}),
    [](const ::testing::TestParamInfo<DecodeCase>& c) { return c.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Faults, Base64Decode,
    ::testing::Values(
        // A byte outside the alphabet: its own offset.
        DecodeCase{"BlankAfterGroup", "QUJD QUJD", "ABC", 4},
        DecodeCase{"DashInsideGroup", "QUJDQU-D", "ABC", 6},
        DecodeCase{"Underscore", "_UJD", "", 0},
        DecodeCase{"Dot", "QUJD.", "ABC", 4},
        DecodeCase{"HighByte", "QUJD\x80", "ABC", 4},
        DecodeCase{"OffsetCountsLineEnds", "QUJD\r\nQ!", "ABC", 7},
        // "=" as the first or second symbol of a group: the pad's offset.
        DecodeCase{"PadFirst", "QUJD=QUJ", "ABC", 4},
        DecodeCase{"PadSecond", "QUJDQ===", "ABC", 5},
        // "=" third, followed by something other than "=": the byte just before it.
        DecodeCase{"PadThirdThenSymbol", "QQ=A", "", 2},
        DecodeCase{"PadThirdLineEndThenSymbol", "QUJDQQ=\nA", "ABC", 7},
        // "=" third and nothing but line ends after it: the input's length.
        DecodeCase{"PadThirdAtEnd", "QQ=", "", 3},
        DecodeCase{"PadThirdThenLineEnds", "QUJDQQ=\r\n", "ABC", 9},
        // The input ends inside a group: the length less the group's symbols.
        DecodeCase{"SixSymbols", "QUJDQU", "ABC", 4},
        DecodeCase{"OneSymbol", "Q", "", 0},
        DecodeCase{"ThreeSymbolsAfterLineEnd", "QUJD\r\nQUJ", "ABC", 6},
        // Anything after a padded group: that byte's offset, the group's bytes kept.
        DecodeCase{"DataAfterTwoPads", "QQ==QUJD", "A", 4},
        DecodeCase{"DataAfterOnePad", "QUI=QUJD", "AB", 4},
        DecodeCase{"PadAfterPaddedGroup", "QQ===", "A", 4},
        DecodeCase{"DataAfterPadAndLineEnd", "QUJDQQ==\r\nx", "ABCA", 10},
        // A SIP response instead of base64: "SIP/" decodes, the dot is the fault.
        DecodeCase{"SipResponse", "SIP/2.0 200 OK\r\n", "\x48\x83\xff", 5}),
    [](const ::testing::TestParamInfo<DecodeCase>& c) { return c.param.name; });

TEST(Base64ErrorText, NamesTheOffset) {
    EXPECT_EQ(platform::base64::error_text(5), "illegal base64 data at input byte 5");
}

}  // namespace
