/*
 * Pins down the exact text that the JSON writer appends to a caller's string. The functions add to
 * the end of the string they are given, which lets a test chain several values in one buffer and
 * lets a nested object write into its parent's text. Strings are tested through quoted() and a
 * table of valid and broken UTF-8, followed by numbers and whole objects. Complete outputs are
 * compared, so a change in spacing, hex case or member order fails here.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

std::string quoted(const std::string& bytes) {
    std::string out;
    platform::json::append_string(out, bytes);
    return out;
}

struct EscapeCase {
    // Becomes the end of the test's name, so gtest needs it unique and made of letters, digits or
    // underscores.
    const char* name;
    // A std::string and not a char pointer, so that the NulByte row keeps its zero byte as
    // content.
    std::string input;
    std::string expected;  // without the surrounding quotes
};

class JsonStringEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscaping, WritesTheFixedForm) {
    EXPECT_EQ(quoted(GetParam().input), '"' + GetParam().expected + '"');
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringEscaping,
    ::testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"PlainAscii", "Hello, port 15000!", "Hello, port 15000!"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"LineEndsAndTab", "\n\r\t", "\\n\\r\\t"},
        EscapeCase{"NulByte", "\0"s, "\\u0000"},
        EscapeCase{"BackspaceAndFormFeedInLongForm", "\b\f", "\\u0008\\u000c"},
        EscapeCase{"OtherControlsLowerHex", "\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
        EscapeCase{"HtmlSpecials", "<a&b>", "\\u003ca\\u0026b\\u003e"},
        EscapeCase{"DelAndSlashKept", "\x7f/", "\x7f/"},
        EscapeCase{"TwoByteUtf8Kept", "\xc3\xa6", "\xc3\xa6"},
        EscapeCase{"WellFormedReplacementCharKept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        EscapeCase{"FourByteUtf8Kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"LargestCodePointKept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"LineSeparator", "\xe2\x80\xa8", "\\u2028"},
        EscapeCase{"ParagraphSeparator", "\xe2\x80\xa9", "\\u2029"},
        EscapeCase{"NeighbourOfSeparatorsKept", "\xe2\x80\xaa", "\xe2\x80\xaa"},
        EscapeCase{"LoneFF", "\xff", "\\ufffd"},
        EscapeCase{"TwoInvalidBytesInARow", "\xff\xfe", "\\ufffd\\ufffd"},
        EscapeCase{"StrayContinuation", "a\x80z", "a\\ufffdz"},
        // A cut-off sequence: only its lead byte is replaced; what follows is read afresh.
        EscapeCase{"CutOffThenAscii", "\xe2\x80z", "\\ufffd\\ufffdz"},
        EscapeCase{"CutOffAtEnd", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"AboveU10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"InvalidLeadThenValidSequence", "\xc3\xc3\xa6", "\\ufffd\xc3\xa6"},
        // The SIP response bytes that a faulty base64 reply decodes to.
        EscapeCase{"DecodedSipResponse", "\x48\x83\xff", "H\\ufffd\\ufffd"}),
    [](const ::testing::TestParamInfo<EscapeCase>& c) { return c.param.name; });

// The counter is an int because a signed char cannot go past 0x7F, and the loop would not end.
TEST(JsonStringEscaping, EveryAsciiByteHasOneForm) {
    // Bytes 0x20..0x7F stand for themselves except the five with escapes of their own.
    for (int c = 0x20; c <= 0x7F; ++c) {
        const std::string out = quoted(std::string(1, static_cast<char>(c)));
        switch (c) {
            case '"': EXPECT_EQ(out, R"("\"")"); break;
            case '\\': EXPECT_EQ(out, R"("\\")"); break;
            case '<': EXPECT_EQ(out, R"("\u003c")"); break;
            case '>': EXPECT_EQ(out, R"("\u003e")"); break;
            case '&': EXPECT_EQ(out, R"("\u0026")"); break;
            default: EXPECT_EQ(out, "\"" + std::string(1, static_cast<char>(c)) + "\"") << c;
        }
    }
}

TEST(JsonNumbers, IntegersAndBooleans) {
    std::string out;
    platform::json::append_int(out, 0);
    out += ' ';
    platform::json::append_int(out, 20000);
    out += ' ';
    platform::json::append_int(out, -42);
    out += ' ';
    // The magnitude of INT64_MIN does not fit in int64_t, so a writer that negated the value first
    // would overflow here.
    platform::json::append_int(out, INT64_MIN);
    out += ' ';
    platform::json::append_bool(out, true);
    out += ' ';
    platform::json::append_bool(out, false);
    EXPECT_EQ(out, "0 20000 -42 -9223372036854775808 true false");
}

}  // namespace

namespace {

// Zeros are cut only behind the decimal point: 92.04 at one place rounds to 92.0 and becomes 92,
// while 20 keeps its zero. -0.004 rounds to zero and loses its minus sign too, and 1e9 is not
// written with an exponent.
TEST(JsonDecimal, RoundedWithoutTrailingZeros) {
    struct Case {
        double value;
        int places;
        const char* text;
    };
    const Case cases[] = {
        {4.384864, 2, "4.38"}, {20.0, 2, "20"},   {0.004, 2, "0"},     {-0.004, 2, "0"},
        {-0.5, 2, "-0.5"},     {92.04, 1, "92"},  {1234.5678, 3, "1234.568"},
        {0.1, 0, "0"},         {7.0, 0, "7"},     {1e9, 2, "1000000000"},
    };
    for (const Case& c : cases) {
        std::string out;
        platform::json::append_decimal(out, c.value, c.places);
        EXPECT_EQ(out, c.text) << c.value;
    }
    // JSON has no number for NaN or infinity, so null is written.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::string out;
        platform::json::append_decimal(out, bad, 2);
        EXPECT_EQ(out, "null");
    }
}

}  // namespace

namespace {

TEST(JsonObject, MembersInCallOrderNestedObjectsAndUnknownValuesAsNull) {
    std::string out;
    {
        // No call closes an object; its brace is written when the Object goes out of scope. The
        // block must therefore end before out is compared.
        platform::json::Object o(out);
        o.text("Name", "a\"b");
        o.integer("Port", -5060);
        o.boolean("Ok", false);
        o.integer_or_null("Lost", std::nullopt);
        o.decimal_or_null("Ms", 12.50, 2);
        {
            // inner has to end before o writes its next member, or that member would land inside
            // Inner.
            platform::json::Object inner(o.key("Inner"));
            inner.integer_or_null("N", 7);
        }
        // The temporary dies at the end of this statement, which leaves {}.
        platform::json::Object(o.key("Empty"));
    }
    EXPECT_EQ(out, R"({"Name":"a\"b","Port":-5060,"Ok":false,"Lost":null,"Ms":12.5,"Inner":{"N":7},"Empty":{}})");
}

}  // namespace
