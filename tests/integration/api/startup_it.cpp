// The agent's command line, start-up log lines, exit statuses and fatal start-up failures.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback.hpp"

namespace {

using testsupport::AgentProcess;
using namespace std::chrono_literals;

std::string usage_text() {
    return std::string("Usage of ") + TESTTOOL_BINARY + ":\n" +
           "  -testServer string\n"
           "    \thttp test server (default \"" TESTTOOL_DEFAULT_TEST_SERVER "\")\n"
           "  -udpTestHost string\n"
           "    \tudp test host (default \"" TESTTOOL_DEFAULT_UDP_HOST "\")\n";
}

TEST(Startup, NoArgumentsLogsBothDefaultsAndServes) {
    AgentProcess agent({});
    ASSERT_TRUE(agent.wait_listening());
    agent.wait_for_lines(2, 2s);
    auto lines = agent.log_messages();
    ASSERT_EQ(lines.size(), 2u) << agent.stderr_text();
    EXPECT_EQ(lines[0], "udpTestHost: " TESTTOOL_DEFAULT_UDP_HOST);
    EXPECT_EQ(lines[1], "testServer: " TESTTOOL_DEFAULT_TEST_SERVER);
}

TEST(Startup, OptionFormsAndOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string udp_line;
        std::string server_line;
    } cases[] = {
        {{"-udpTestHost", "a", "-udpTestHost", "b"}, "udpTestHost: b", "testServer: " TESTTOOL_DEFAULT_TEST_SERVER},
        {{"--udpTestHost=peer.example", "-testServer", "http://x"}, "udpTestHost: peer.example", "testServer: http://x"},
        {{"-udpTestHost", "-testServer"}, "udpTestHost: -testServer", "testServer: " TESTTOOL_DEFAULT_TEST_SERVER},
        {{"stop", "-udpTestHost", "x"}, "udpTestHost: " TESTTOOL_DEFAULT_UDP_HOST, "testServer: " TESTTOOL_DEFAULT_TEST_SERVER},
        {{"-testServer="}, "udpTestHost: " TESTTOOL_DEFAULT_UDP_HOST, "testServer: "},
        {{"-testServer", "http://user:secret@example.test/"}, "udpTestHost: " TESTTOOL_DEFAULT_UDP_HOST,
         "testServer: http://user:xxxxx@example.test/"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args.front());
        AgentProcess agent(tc.args);
        ASSERT_TRUE(agent.wait_listening());
        agent.wait_for_lines(2, 2s);
        auto lines = agent.log_messages();
        ASSERT_EQ(lines.size(), 2u) << agent.stderr_text();
        EXPECT_EQ(lines[0], tc.udp_line);
        EXPECT_EQ(lines[1], tc.server_line);
    }
}

TEST(Startup, HelpAndOptionErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // line before the usage text, "" for none
    } cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-help=x"}, 0, ""},
        {{"-testServer"}, 2, "flag needs an argument: -testServer\n"},
        {{"-udptesthost", "x"}, 2, "flag provided but not defined: -udptesthost\n"},
        {{"---x"}, 2, "bad flag syntax: ---x\n"},
        {{"-=x"}, 2, "bad flag syntax: -=x\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args.front());
        AgentProcess agent(tc.args);
        auto status = agent.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, tc.status);
        EXPECT_EQ(agent.stderr_text(), tc.message + usage_text());
    }
}

TEST(Startup, UnparsableTestServerIsFatal) {
    struct Case {
        const char* value;
        const char* fatal;
    } cases[] = {
        {":8080", "parse \":8080\": missing protocol scheme"},
        {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
    };
    for (const auto& tc : cases) {
        AgentProcess agent({"-testServer", tc.value});
        auto status = agent.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        auto lines = agent.log_messages();
        ASSERT_EQ(lines.size(), 3u) << agent.stderr_text();
        EXPECT_EQ(lines[1], std::string("testServer: ") + tc.value);
        EXPECT_EQ(lines[2], tc.fatal);
    }
}

TEST(Startup, LenientTestServerValuesStart) {
    for (const char* value : {"", "voiptest", "name:123", "http://"}) {
        SCOPED_TRACE(value);
        AgentProcess agent({"-testServer", value});
        EXPECT_TRUE(agent.wait_listening());
    }
}

TEST(Startup, HeldPortIsFatal) {
    const int fd = testsupport::listen_loopback(1, 8000).fd;
    ASSERT_GE(fd, 0);
    AgentProcess agent({});
    auto status = agent.wait_exit(10s);
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    auto lines = agent.log_messages();
    ASSERT_EQ(lines.size(), 3u) << agent.stderr_text();
    EXPECT_EQ(lines[2], "listen tcp 127.0.0.1:8000: bind: address already in use");
}

}  // namespace
