// Every integration test process runs in a private network namespace of its own, so the
// agent's fixed address 127.0.0.1:8000 never collides between tests running at once, and
// sees the tests' own /etc/hosts, so that host names resolve alike on every machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "tests/support/netns.hpp"
#include "tests/support/private_mounts.hpp"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) {
        testsupport::enter_private_network();
        if (!testsupport::use_test_hosts()) return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
