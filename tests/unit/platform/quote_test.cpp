#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

const QuoteCase quote_cases[] = {
    {"empty", "", R"("")"},
    {"plain ASCII", "voiptest.example.com", R"("voiptest.example.com")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls and DEL", std::string("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
    {"Latin-1 letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"CJK and symbols", "\xe6\x97\xa5\xe2\x98\xba", "\"\xe6\x97\xa5\xe2\x98\xba\""},
    {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
    {"emoji above U+FFFF", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"replacement character written out", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"C1 control", "\xc2\x85", R"("\u0085")"},
    {"no-break space", "\xc2\xa0", R"("\u00a0")"},
    {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"format character above U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"noncharacter U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    {"lone invalid byte", "a\xffz", R"("a\xffz")"},
    {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
    {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"stray continuation before a valid rune", "\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
};

TEST(Quote, MatchesTheQuotedTextForm) {
    for (const QuoteCase& c : quote_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::quote(c.text), c.quoted);
    }
}

}  // namespace
