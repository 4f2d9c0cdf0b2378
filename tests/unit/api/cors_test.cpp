/*
 * Runs a handler wrapped by testtool::cors against three sets of Origin headers and checks the
 * Access-Control-Allow-Origin value already visible inside the handler. One wrapped handler serves
 * all the cases and passes what it saw out through captured locals.
 */
#include <gtest/gtest.h>

#include "tests/support/recording_writer.hpp"
#include "testtool/api/cors.hpp"

namespace {

TEST(Cors, AddsOneHeaderThenRunsTheHandlerOnce) {
    int runs = 0;
    std::string seen_header;
    auto wrapped = testtool::cors([&](platform::http::ResponseWriter& w, platform::http::Request&) {
        ++runs;
        seen_header = w.header().get("Access-Control-Allow-Origin");
    }, "https://fallback.test/path/");
    struct Case {
        std::vector<std::string> origins;
        const char* expected;
    } cases[] = {
        {{"http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},
        {{}, "https://fallback.test/path/"},
        {{"http://x.test", "http://localhost:8080"}, "https://fallback.test/path/"},
    };
    for (const auto& c : cases) {
        testsupport::RecordingWriter w;
        platform::http::Request r;
        for (const auto& o : c.origins) r.headers.add("Origin", o);
        // The counter outlives each case, so without this reset the second case would read 2.
        runs = 0;
        wrapped(w, r);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(w.headers.values("Access-Control-Allow-Origin").size(), 1u);
        EXPECT_EQ(seen_header, c.expected);
    }
}

}  // namespace
