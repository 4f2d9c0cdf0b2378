#pragma once
// A test fixture that starts the agent with a given test server and reads what it logs
// about relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"

namespace testsupport {

class RelayTest : public ::testing::Test {
protected:
    void start(const std::string& test_server, std::vector<std::string> env = {}) {
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"-udpTestHost", "127.0.0.1", "-testServer", test_server},
            std::move(env));
        ASSERT_TRUE(agent_->wait_listening());
    }
    // The log messages after the two start-up lines.
    std::vector<std::string> relay_log() const {
        auto lines = agent_->log_messages();
        lines.erase(lines.begin(),
                    lines.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(lines.size())));
        return lines;
    }
    std::unique_ptr<AgentProcess> agent_;
};

}  // namespace testsupport
