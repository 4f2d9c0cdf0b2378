// What the outbound client tells libcurl to send: the header lines of a request and the
// destinations it refuses before sending anything.
#include <gtest/gtest.h>

#include "testtool/curl_setup.hpp"

namespace {

using testtool::OutboundRequest;

// Builds a GET whose default Host value differs from the upstream host, up.test:8081, so the
// expected lines show which of the two was used. Fields are added in the order given. A
// body_length of -1 stands for a body of undeclared length.
OutboundRequest request_with(std::initializer_list<std::pair<const char*, const char*>> fields,
                             long long body_length = 0, std::string host_header = "127.0.0.1:8000") {
    OutboundRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = "up.test:8081";
    r.target = "/";
    r.host_header = std::move(host_header);
    r.body_length = body_length;
    for (const auto& [n, v] : fields) r.headers.add(n, v);
    return r;
}

// The lines are compared as one ordered vector, so an extra, missing or moved line fails. They use
// libcurl's header list syntax: "Accept:" with nothing after the colon removes libcurl's own
// header, while "X-Empty;" sends that header with an empty value.
TEST(CurlSetup, RequestHeaderLines) {
    struct Case {
        const char* name;
        OutboundRequest request;
        std::vector<std::string> lines;
    } cases[] = {
        {"the browser's Host; libcurl's Accept and Expect suppressed; empty User-Agent not sent",
         request_with({{"User-Agent", ""}, {"X-Forwarded-For", "127.0.0.1"}}),
         {"Host: 127.0.0.1:8000", "X-Forwarded-For: 127.0.0.1", "Accept:", "Expect:"}},
        {"the upstream host when the browser sent none",
         request_with({{"Accept", "text/html"}, {"Expect", "100-continue"}}, 0, ""),
         {"Host: up.test:8081", "Accept: text/html", "Expect: 100-continue"}},
        {"empty values are sent as empty; framing headers are the client's own",
         request_with({{"X-Empty", ""}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"},
                       {"User-Agent", "B/1"}},
                      5),
         {"Host: 127.0.0.1:8000", "X-Empty;", "User-Agent: B/1", "Accept:", "Expect:"}},
        {"a body of undeclared length goes chunked",
         request_with({}, -1),
         {"Host: 127.0.0.1:8000", "Accept:", "Expect:", "Transfer-Encoding: chunked"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(testtool::curl_setup::request_header_lines(tc.request), tc.lines);
    }
}

// The match is case-sensitive: "POST" announces an empty body, "post" does not.
TEST(CurlSetup, EmptyBodyIsAnnouncedOnlyForMethodsThatCarryOne) {
    for (const char* m : {"POST", "PUT", "PATCH"}) EXPECT_TRUE(testtool::curl_setup::sends_empty_body(m));
    for (const char* m : {"GET", "HEAD", "DELETE", "OPTIONS", "post"}) {
        EXPECT_FALSE(testtool::curl_setup::sends_empty_body(m));
    }
}

// The scheme is judged before the host: "name" with an empty host reports the scheme, and the
// missing host is reported only once the scheme is http or https. A nullopt means the destination
// is accepted, with or without a port.
TEST(CurlSetup, DestinationErrors) {
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::string> error;
    } cases[] = {
        {"http", "up.test", std::nullopt},
        {"https", "up.test:8443", std::nullopt},
        {"", "", "unsupported protocol scheme \"\""},
        {"", "voiptest", "unsupported protocol scheme \"\""},
        {"name", "", "unsupported protocol scheme \"name\""},
        {"ftp", "up.test", "unsupported protocol scheme \"ftp\""},
        {"http", "", "http: no Host in request URL"},
        {"https", "", "http: no Host in request URL"},
    };
    for (const auto& tc : cases) {
        // Names the failing case by its scheme and host, since the loop runs all of them through
        // the same assertion.
        SCOPED_TRACE(std::string(tc.scheme) + "://" + tc.host);
        EXPECT_EQ(testtool::destination_error(tc.scheme, tc.host), tc.error);
    }
}

}  // namespace
