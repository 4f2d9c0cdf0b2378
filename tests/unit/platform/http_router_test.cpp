/*
 * Checks path normalisation and HTML escaping as plain string functions, without a server.
 */
#include <gtest/gtest.h>

#include "platform/http_router.hpp"

namespace {

// A final slash survives, reduced to one, but "/a/./b/." ends without one. ".." stops at the root,
// and "..." is an ordinary name.
TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},           {"/", "/"},           {"/ping", "/ping"},   {"//ping", "/ping"},
        {"/a/../ping", "/ping"}, {"/./ping", "/ping"}, {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},
        {"/..", "/"},        {"/../..", "/"},      {"/a/..", "/"},       {"/a/../", "/"},
        {"a/b", "/a/b"},     {"/a/./b/.", "/a/b"}, {"/.../x", "/.../x"}, {"/a/b/../../c/", "/c/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::http::clean_path(c.in), c.out) << c.in;
    }
}

// Both kinds of quote become numeric references.
TEST(HtmlEscape, EscapesMarkupCharacters) {
    EXPECT_EQ(platform::http::html_escape(R"(/a?x=<"'&'>)"), "/a?x=&lt;&#34;&#39;&amp;&#39;&gt;");
}

}  // namespace
