// Where a relayed request goes: the upstream URL joined with the request's path and query.
#include <gtest/gtest.h>

#include "platform/url.hpp"
#include "testtool/passthrough/url_forming.hpp"

namespace {

using testtool::outbound_target;
using testtool::request_path_of;

std::string target_for(const std::string& upstream_text, const std::string& request_target) {
    auto upstream = platform::parse_url(upstream_text);
    auto request = platform::parse_request_target(request_target);
    EXPECT_TRUE(upstream && request) << upstream.error() << request.error();
    if (!upstream || !request) return {};
    return outbound_target(*upstream, request_path_of(request_target, request->path,
                                                          request->raw_path,
                                                          request->raw_query));
}

TEST(UrlForming, JoinsPathsAndQueries) {
    struct Case {
        std::string upstream;
        std::string request;
        std::string sent;
    } cases[] = {
        // The six rows of the joining rules.
        {"http://up.test", "/index.html?x=1", "/index.html?x=1"},
        {"http://up.test/base", "/", "/base/"},
        {"http://up.test/base/", "/js/app.js", "/base/js/app.js"},
        {"http://up.test/?a=1", "/x", "/x?a=1"},
        {"http://up.test/?a=1", "/x?b=2", "/x?a=1&b=2"},
        {"http://up.test", "/a%2Fb", "/a%2Fb"},
        // Both sides with a path and a query.
        {"http://up.test/base?a=1", "/x?b=2", "/base/x?a=1&b=2"},
        {"http://up.test/base?a=1", "/", "/base/?a=1"},
        // The browser's own escaping survives, also when the upstream has one of its own.
        {"http://up.test/base", "/a%2Fb/c%20d", "/base/a%2Fb/c%20d"},
        {"http://up.test/b%2Fse/", "/x", "/b%2Fse/x"},
        {"http://up.test/b%2Fse", "/a%2fb", "/b%2Fse/a%2fb"},
        // The default escaping applies where neither side wrote its own.
        {"http://up.test/sp ace", "/x", "/sp%20ace/x"},
        {"http://up.test", "/%7Euser", "/%7Euser"},
        {"http://up.test/%7E", "/x", "/%7E/x"},
        // Queries are never decoded or re-encoded; a bare "?" stays.
        {"http://up.test/?q=a%20b+c", "/p?r=%2F&s", "/p?q=a%20b+c&r=%2F&s"},
        {"http://up.test", "/x?", "/x?"},
        {"http://up.test/?a=1", "/x?", "/x?a=1"},
        // User information and fragment are not part of the target.
        {"http://user:pw@up.test/base#frag", "/x", "/base/x"},
        // Look-alikes of the API routes are just paths.
        {"http://up.test", "/ping/", "/ping/"},
        {"http://up.test", "/Ping", "/Ping"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.upstream + " + " + tc.request);
        EXPECT_EQ(target_for(tc.upstream, tc.request), tc.sent);
    }
}

TEST(UrlForming, OneSlashBetweenTwoPaths) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"/base/", "/x", "/base/x"}, {"/base", "x", "/base/x"}, {"/base", "/x", "/base/x"},
        {"/base/", "x", "/base/x"},  {"", "/x", "/x"},          {"", "", "/"},
        {"/", "/", "/"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.a) + " + " + tc.b);
        EXPECT_EQ(testtool::join_with_one_slash(tc.a, tc.b), tc.joined);
    }
}

TEST(UrlForming, QueriesJoinWithAmpersandOnlyWhenBothExist) {
    EXPECT_EQ(testtool::join_queries("", ""), "");
    EXPECT_EQ(testtool::join_queries("a=1", ""), "a=1");
    EXPECT_EQ(testtool::join_queries("", "b=2"), "b=2");
    EXPECT_EQ(testtool::join_queries("a=1", "b=2"), "a=1&b=2");
}

}  // namespace
