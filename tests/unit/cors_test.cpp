/*
 * Checks which Access-Control-Allow-Origin value testtool::cors has set by the time the wrapped
 * handler runs, for one, no and two Origin headers. The request goes in with a Recorder as its
 * writer, whose header map is then inspected directly.
 */
#include <gtest/gtest.h>

#include "testtool/cors.hpp"
#include "testtool/options.hpp"

namespace {

using platform::http::Headers;

// A response writer that records what the policy adds.
class Recorder : public platform::http::ResponseWriter {
public:
    Headers& header() override { return h; }
    Headers& trailers() override { return t; }
    void write_header(int) override {}
    bool write(std::string_view) override { return true; }
    bool flush() override { return true; }
    void abort() override {}
    Takeover take_over() override { return {}; }
    Headers h, t;
};

TEST(Cors, AddsOneHeaderThenRunsTheHandlerOnce) {
    // The wrapper gets only the handler here, so the fallback expected for no origin or two
    // origins is the value of this global.
    testtool::testServer = "https://fallback.test/path/";
    int runs = 0;
    std::string seen_header;
    auto wrapped = testtool::cors([&](platform::http::ResponseWriter& w, platform::http::Request&) {
        ++runs;
        seen_header = w.header().get("Access-Control-Allow-Origin");
    });
    struct Case {
        std::vector<std::string> origins;
        const char* expected;
    } cases[] = {
        {{"http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},
        {{}, "https://fallback.test/path/"},
        {{"http://x.test", "http://localhost:8080"}, "https://fallback.test/path/"},
    };
    for (const auto& c : cases) {
        Recorder w;
        platform::http::Request r;
        for (const auto& o : c.origins) r.headers.add("Origin", o);
        runs = 0;
        wrapped(w, r);
        EXPECT_EQ(runs, 1);
        // Counting the values catches a header added twice, which comparing a single string could
        // miss.
        EXPECT_EQ(w.h.values("Access-Control-Allow-Origin").size(), 1u);
        EXPECT_EQ(seen_header, c.expected);
    }
}

}  // namespace
