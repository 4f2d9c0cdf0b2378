#pragma once
// What the probe tests share: the agent under test, one probe call with the checks that hold
// for every answer, and the agent's log lines from a probe's start on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_reader.hpp"

namespace probetest {

using namespace std::chrono_literals;

struct ProbeAnswer {
    testsupport::HttpResponse response;
    testsupport::JsonValue doc;  // the parsed body when the status is 200
    std::chrono::steady_clock::duration elapsed{};
};

class ProbeTest : public ::testing::Test {
protected:
    void start(const std::string& udp_test_host) {
        agent_ = std::make_unique<testsupport::AgentProcess>(
            std::vector<std::string>{"-udpTestHost", udp_test_host}, std::vector<std::string>{},
            std::vector<std::string>{}, TESTTOOL_BINARY);
        ASSERT_TRUE(agent_->wait_listening());
        ASSERT_TRUE(agent_->wait_for_log("testServer: "));
        startup_lines_ = agent_->log_messages().size();
    }

    // One request to the route; checks the headers every answer of a browser-facing route
    // carries and, for status 200, that the body is one JSON document with these keys.
    std::optional<ProbeAnswer> call(const std::string& raw_request,
                                    const std::vector<std::string>& keys) {
        const auto begin = std::chrono::steady_clock::now();
        std::optional<testsupport::HttpResponse> r = testsupport::http_exchange(raw_request, 300s);
        ProbeAnswer answer;
        answer.elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(r) << "no answer";
        if (!r) return std::nullopt;
        answer.response = *r;
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:8080");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        if (r->status == 200) {
            std::optional<testsupport::JsonValue> doc = testsupport::parse_json(r->body);
            EXPECT_TRUE(doc) << "not JSON: " << r->body;
            if (!doc) return std::nullopt;
            EXPECT_EQ(doc->keys(), keys);
            EXPECT_NE(r->body.back(), '\n');
            answer.doc = std::move(*doc);
        }
        return answer;
    }

    // The log messages written since the agent's start-up lines. The agent writes them
    // before its answer, but they reach the test through a pipe: wait for the expected count
    // (and a moment more, for any line beyond it).
    std::vector<std::string> probe_log(std::size_t expected) const {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        std::vector<std::string> all = agent_->log_messages();
        while (all.size() < startup_lines_ + expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            all = agent_->log_messages();
        }
        std::this_thread::sleep_for(50ms);
        all = agent_->log_messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(startup_lines_, all.size())),
                all.end()};
    }

    // A probe that waited once for a reply that never came: the full five seconds, and well
    // short of a second wait.
    static void expect_one_wait(std::chrono::steady_clock::duration elapsed) {
        EXPECT_GE(elapsed, 4900ms);
        EXPECT_LT(elapsed, 7500ms);
    }

    // After a failed connect: the 502 answer with the error line, which was logged, and
    // the agent still serving.
    void expect_dial_failure(const ProbeAnswer& a, const std::string& error_prefix) {
        EXPECT_EQ(a.response.status, 502);
        EXPECT_EQ(a.response.body.rfind(error_prefix, 0), 0u) << a.response.body;
        ASSERT_FALSE(a.response.body.empty());
        EXPECT_EQ(a.response.body.back(), '\n');
        const std::string line = a.response.body.substr(0, a.response.body.size() - 1);
        EXPECT_EQ(probe_log(1), std::vector<std::string>{line});
        EXPECT_TRUE(agent_->running());
        const auto ping = testsupport::http_exchange(testsupport::get_request("/ping"));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200);
        EXPECT_EQ(ping->body, "pong\n");
    }

    std::unique_ptr<testsupport::AgentProcess> agent_;
    std::size_t startup_lines_ = 0;
};

inline std::string browser_get(const std::string& path) {
    return testsupport::get_request(path, {"Origin: http://localhost:8080"});
}

// A request with the given method, query and body.
inline std::string browser_request(const std::string& method, const std::string& target,
                                   const std::string& body) {
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://localhost:8080\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace probetest
