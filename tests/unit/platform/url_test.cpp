#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::Url;

// Every field of a parsed URL, so that a case states what it leaves empty as well.
struct Expected {
    std::string scheme{};
    std::string opaque{};
    std::string username{};
    std::string password{};
    bool has_user = false;
    bool has_password = false;
    std::string host{};
    std::string path{};
    std::string raw_path{};
    std::string raw_query{};
    bool force_query = false;
    std::string fragment{};
};

void expect_url(const Url& url, const Expected& e) {
    EXPECT_EQ(url.scheme, e.scheme);
    EXPECT_EQ(url.opaque, e.opaque);
    EXPECT_EQ(url.username, e.username);
    EXPECT_EQ(url.password, e.password);
    EXPECT_EQ(url.has_user, e.has_user);
    EXPECT_EQ(url.has_password, e.has_password);
    EXPECT_EQ(url.host, e.host);
    EXPECT_EQ(url.path, e.path);
    EXPECT_EQ(url.raw_path, e.raw_path);
    EXPECT_EQ(url.raw_query, e.raw_query);
    EXPECT_EQ(url.force_query, e.force_query);
    EXPECT_EQ(url.fragment, e.fragment);
}

struct ParseCase {
    std::string text;
    Expected expected;
};

const ParseCase parse_cases[] = {
    {"https://voiptest.example.com", {.scheme = "https", .host = "voiptest.example.com"}},
    {"HTTPS://Example.COM/A", {.scheme = "https", .host = "Example.COM", .path = "/A"}},
    {"", {}},
    {"voiptest", {.path = "voiptest"}},
    {"1.2.3.4", {.path = "1.2.3.4"}},
    {"a/b:c", {.path = "a/b:c"}},
    {"name:123", {.scheme = "name", .opaque = "123"}},
    {"localhost:8080/x", {.scheme = "localhost", .opaque = "8080/x"}},
    {"mailto:a@b?subject=x", {.scheme = "mailto", .opaque = "a@b", .raw_query = "subject=x"}},
    {"http://", {.scheme = "http"}},
    {"http:/p", {.scheme = "http", .path = "/p"}},
    {"http:///p", {.scheme = "http", .path = "/p"}},
    {"//host/path", {.host = "host", .path = "/path"}},
    {"///path", {.path = "///path"}},
    {"http://user:p%40ss@host:8080/a%2Fb?x=1&y=%zz#frag%21",
     {.scheme = "http",
      .username = "user",
      .password = "p@ss",
      .has_user = true,
      .has_password = true,
      .host = "host:8080",
      .path = "/a/b",
      .raw_path = "/a%2Fb",
      .raw_query = "x=1&y=%zz",
      .fragment = "frag!"}},
    {"http://user@host", {.scheme = "http", .username = "user", .has_user = true, .host = "host"}},
    {"http://u:@host",
     {.scheme = "http", .username = "u", .has_user = true, .has_password = true, .host = "host"}},
    {"http://a@b@host", {.scheme = "http", .username = "a@b", .has_user = true, .host = "host"}},
    {"http://[::1]:8080/", {.scheme = "http", .host = "[::1]:8080", .path = "/"}},
    {"http://[fe80::1%25en0]:80/", {.scheme = "http", .host = "[fe80::1%en0]:80", .path = "/"}},
    {"http://h:/", {.scheme = "http", .host = "h:", .path = "/"}},
    {"http://%C3%A9.example/", {.scheme = "http", .host = "\xc3\xa9.example", .path = "/"}},
    {"/a b", {.path = "/a b", .raw_path = "/a b"}},
    {"/%41", {.path = "/A", .raw_path = "/%41"}},
    {"/a+b", {.path = "/a+b"}},
    {"/p?", {.path = "/p", .force_query = true}},
    {"/p?a?b", {.path = "/p", .raw_query = "a?b"}},
    {"/p?a?", {.path = "/p", .raw_query = "a?"}},
    {"http://h/p#a#b", {.scheme = "http", .host = "h", .path = "/p", .fragment = "a#b"}},
    {"#only", {.fragment = "only"}},
};

TEST(ParseUrl, AcceptsLenientReferences) {
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(c.text);
        const auto result = platform::parse_url(c.text);
        ASSERT_TRUE(result) << result.error();
        expect_url(*result, c.expected);
    }
}

struct ErrorCase {
    std::string text;
    std::string error;
};

const ErrorCase parse_errors[] = {
    {":8080", R"(parse ":8080": missing protocol scheme)"},
    {":", R"(parse ":": missing protocol scheme)"},
    {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
    {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
    {"/%4", R"(parse "/%4": invalid URL escape "%4")"},
    {"/a%", R"(parse "/a%": invalid URL escape "%")"},
    {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
    {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
    {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
    {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
    {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
    {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
    {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
    {"http://u{@h/", R"(parse "http://u{@h/": net/url: invalid userinfo)"},
    {"http://u:%zz@h/", R"(parse "http://u:%zz@h/": invalid URL escape "%zz")"},
    // A fault before the fragment names the text without it; one in the fragment, the whole.
    {":8080#x", R"(parse ":8080": missing protocol scheme)"},
    {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
};

TEST(ParseUrl, RejectsWithTheFullMessage) {
    for (const ErrorCase& c : parse_errors) {
        SCOPED_TRACE(c.text);
        const auto result = platform::parse_url(c.text);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

const ParseCase request_targets[] = {
    {"*", {.path = "*"}},
    {"/ping?x=1", {.path = "/ping", .raw_query = "x=1"}},
    {"/a%2Fb", {.path = "/a/b", .raw_path = "/a%2Fb"}},
    {"/%70ing", {.path = "/ping", .raw_path = "/%70ing"}},
    {"/a#b?c#d", {.path = "/a#b", .raw_path = "/a#b", .raw_query = "c#d"}},
    {"//x/y", {.path = "//x/y"}},
    {"/p?", {.path = "/p", .force_query = true}},
    {"http://Host:8000/p?q", {.scheme = "http", .host = "Host:8000", .path = "/p", .raw_query = "q"}},
    {"HTTP://h", {.scheme = "http", .host = "h"}},
};

TEST(ParseRequestTarget, AcceptsTheServerForms) {
    for (const ParseCase& c : request_targets) {
        SCOPED_TRACE(c.text);
        const auto result = platform::parse_request_target(c.text);
        ASSERT_TRUE(result) << result.error();
        expect_url(*result, c.expected);
    }
}

const ErrorCase request_target_errors[] = {
    {"", R"(parse "": empty url)"},
    {"ping", R"(parse "ping": invalid URI for request)"},
    {"?x=1", R"(parse "?x=1": invalid URI for request)"},
    {"1:x", R"(parse "1:x": invalid URI for request)"},
    {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
    {"/a\tb", R"(parse "/a\tb": net/url: invalid control character in URL)"},
};

TEST(ParseRequestTarget, RejectsOtherForms) {
    for (const ErrorCase& c : request_target_errors) {
        SCOPED_TRACE(c.text);
        const auto result = platform::parse_request_target(c.text);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ParseRequestTarget, SchemeWithoutSlashIsOpaque) {
    const auto result = platform::parse_request_target("a:b");
    ASSERT_TRUE(result);
    expect_url(*result, {.scheme = "a", .opaque = "b"});
}

TEST(EscapedPath, PrefersTheWrittenFormWhileItStillMatches) {
    struct Case {
        const char* name;
        std::string path;
        std::string raw_path;
        std::string escaped;
    };
    const Case cases[] = {
        {"default escaping", "/a b?", "", "/a%20b%3F"},
        {"written escaped slash", "/a/b", "/a%2Fb", "/a%2Fb"},
        {"needless escape kept", "/A", "/%41", "/%41"},
        {"stale written form", "/x", "/a%2Fb", "/x"},
        {"written form with a bad byte", "/a b", "/a b", "/a%20b"},
        {"written form with a bad escape", "/a", "/%zz", "/a"},
        {"sub-delimiters and brackets", "/a'b[c]", "/a'b[c]", "/a'b[c]"},
        {"asterisk", "*", "", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Url url;
        url.path = c.path;
        url.raw_path = c.raw_path;
        EXPECT_EQ(url.escaped_path(), c.escaped);
    }
}

TEST(EscapedPath, RoundTripsWhatParsingReads) {
    for (const char* text : {"/a%2Fb", "/a%2fb", "/%41", "/caf%C3%A9", "/a b", "/x;y=1,z"}) {
        SCOPED_TRACE(text);
        const auto result = platform::parse_url(text);
        ASSERT_TRUE(result);
        const std::string escaped = result->escaped_path();
        EXPECT_EQ(platform::unescape_path(escaped), result->path);
        if (std::string(text) != "/a b") {
            EXPECT_EQ(escaped, text);
        }
    }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
    EXPECT_EQ(platform::escape_path("$&+,/:;=@"), "$&+,/:;=@");
    EXPECT_EQ(platform::escape_path("-_.~AZaz09"), "-_.~AZaz09");
    EXPECT_EQ(platform::escape_path("/a b?c#d%"), "/a%20b%3Fc%23d%25");
    EXPECT_EQ(platform::escape_path("!'()*[]"), "%21%27%28%29%2A%5B%5D");
    EXPECT_EQ(platform::escape_path("\xc3\xa9\x01"), "%C3%A9%01");
}

TEST(UnescapePath, DecodesOrReportsAMalformedEscape) {
    EXPECT_EQ(platform::unescape_path(""), "");
    EXPECT_EQ(platform::unescape_path("%41%6a%2F"), "Aj/");
    EXPECT_EQ(platform::unescape_path("a+b"), "a+b");
    EXPECT_EQ(platform::unescape_path("%00"), std::string(1, '\0'));
    for (const char* bad : {"%", "%4", "a%g1", "%%41"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(platform::unescape_path(bad), std::nullopt);
    }
}

TEST(UrlHostParts, SplitsPortAndDropsBrackets) {
    struct Case {
        std::string host;
        std::string hostname;
        std::string port;
    };
    const Case cases[] = {
        {"example.com:8080", "example.com", "8080"},
        {"example.com", "example.com", ""},
        {"[::1]:80", "::1", "80"},
        {"[::1]", "::1", ""},
        {"h:", "h", ""},
        {"h:x", "h:x", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Url url;
        url.host = c.host;
        EXPECT_EQ(url.hostname(), c.hostname);
        EXPECT_EQ(url.port(), c.port);
    }
}

TEST(RedactPassword, ReplacesOnlyThePasswordBytes) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"http://user:secret@host/p", "http://user:xxxxx@host/p"},
        {"HTTP://u:p%40w@Host:81/x?y#z", "HTTP://u:xxxxx@Host:81/x?y#z"},
        {"http://u:a:b@h", "http://u:xxxxx@h"},
        {"http://u:p@q@h/", "http://u:xxxxx@h/"},
        {"http://u:@h", "http://u:xxxxx@h"},
        {"http://u:p@h?x@y:z", "http://u:xxxxx@h?x@y:z"},
        {"//u:p@h/", "//u:xxxxx@h/"},
        {"socks5://u:p@[::1]:1080", "socks5://u:xxxxx@[::1]:1080"},
        // No password, or no parse: the text as given.
        {"http://user@host", "http://user@host"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"name:u:p@h", "name:u:p@h"},
        {":u:p@h", ":u:p@h"},
        {"http://u:p@h/%zz", "http://u:p@h/%zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::redact_password(c.text), c.redacted);
    }
}

}  // namespace
