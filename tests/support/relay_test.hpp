#pragma once
// A test fixture that starts the agent with a given test server and reads what it logs
// about relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"

namespace testsupport {

class RelayTest : public ::testing::Test {
protected:
    // Starts the agent (ending one this test started before). env: extra variables; unset:
    // variables removed from the inherited environment.
    void start(const std::string& test_server, std::vector<std::string> env = {},
               std::vector<std::string> unset = {}) {
        agent_.reset();
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"-udpTestHost", "127.0.0.1", "-testServer", test_server},
            std::move(env), std::move(unset));
        ASSERT_TRUE(agent_->wait_listening());
        // The start-up lines come before listening, but reach the reader on their own time.
        ASSERT_TRUE(agent_->wait_for_log("testServer: "));
    }
    // The log messages after the two start-up lines, as they are now.
    std::vector<std::string> relay_log() const {
        auto lines = agent_->log_messages();
        lines.erase(lines.begin(),
                    lines.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(lines.size())));
        return lines;
    }
    // The relay log once `expected` lines have arrived (5 s at most), and a moment later, so
    // that a stray line after them is in it too.
    std::vector<std::string> settled_relay_log(std::size_t expected = 0) const {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (relay_log().size() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        return relay_log();
    }
    std::unique_ptr<AgentProcess> agent_;
};

}  // namespace testsupport
