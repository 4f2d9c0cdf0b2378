/*
 * Checks that a log line is the zero-padded time, a space and the message, with a newline added
 * unless the message already ends in one.
 */
#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace {

// std::tm counts years from 1900 and months from 0, so 2026 and 1 are stored as 126 and 0.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

TEST(LogLine, PrefixAndLineBreak) {
    struct Case {
        std::tm when;
        const char* message;
        const char* line;
    } cases[] = {
        {at(2026, 1, 2, 3, 4, 5), "hello", "2026/01/02 03:04:05 hello\n"},
        {at(1999, 12, 31, 23, 59, 59), "ends\n", "1999/12/31 23:59:59 ends\n"},
        {at(2026, 6, 7, 0, 0, 0), "", "2026/06/07 00:00:00 \n"},
        {at(2026, 6, 7, 0, 0, 0), "two\nlines", "2026/06/07 00:00:00 two\nlines\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::log::format_line(c.when, c.message), c.line);
    }
}

}  // namespace
