/*
 * Tests two ways of splitting an address. split_host_port demands a port and returns a reason when
 * the form is wrong; split_optional_port has no error to return and leaves the port empty when
 * there is none.
 */
#include "platform/host_port.hpp"

#include <gtest/gtest.h>

namespace {

// A row fills either host and port or error, and leaves the other side null.
struct SplitCase {
    const char* address;
    const char* host;  // expected host, when it splits
    const char* port;
    const char* error;  // expected reason, when it does not
};

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, Table) {
    const SplitCase& c = GetParam();
    const platform::Result<platform::HostPort> split = platform::split_host_port(c.address);
    // A non-null reason marks a row that must fail. The ASSERT in each branch guards the access
    // after it, as a result holds either a value or an error.
    if (c.error != nullptr) {
        ASSERT_FALSE(split) << c.address;
        EXPECT_EQ(split.error(), c.error) << c.address;
    } else {
        ASSERT_TRUE(split) << c.address << ": " << split.error();
        EXPECT_EQ(split->host, c.host);
        EXPECT_EQ(split->port, c.port);
    }
}

// Brackets are removed from the host, and a zone such as "%lo" stays. In "[::1]5060:" the colon
// does not directly follow the bracket, so the port counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPort,
    ::testing::Values(SplitCase{"voip.example:5060", "voip.example", "5060", nullptr},
                      SplitCase{":5060", "", "5060", nullptr},
                      SplitCase{"[::1]:5060", "::1", "5060", nullptr},
                      SplitCase{"[fe80::1%lo]:15000", "fe80::1%lo", "15000", nullptr},
                      SplitCase{"::1:5060", nullptr, nullptr, "too many colons in address"},
                      SplitCase{"[::1]:5060:1", nullptr, nullptr, "too many colons in address"},
                      SplitCase{"voip.example", nullptr, nullptr, "missing port in address"},
                      SplitCase{"[::1]5060:", nullptr, nullptr, "missing port in address"},
                      SplitCase{"[::1:5060", nullptr, nullptr, "missing ']' in address"},
                      SplitCase{"a[b:5060", nullptr, nullptr, "unexpected '[' in address"},
                      SplitCase{"a]b:5060", nullptr, nullptr, "unexpected ']' in address"}));

// A suffix that is not digits stays in the host, as in "example.com:http", but a bare trailing
// colon is dropped. Brackets go even without a port.
TEST(SplitOptionalPort, PortOnlyWhenItIsDigits) {
    struct Case {
        const char* authority;
        const char* host;
        const char* port;
    } cases[] = {
        {"example.com", "example.com", ""},
        {"example.com:8080", "example.com", "8080"},
        {"example.com:", "example.com", ""},
        {"example.com:http", "example.com:http", ""},
        {"[::1]:80", "::1", "80"},
        {"[::1]", "::1", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const platform::HostPort split = platform::split_optional_port(c.authority);
        EXPECT_EQ(split.host, c.host) << c.authority;
        EXPECT_EQ(split.port, c.port) << c.authority;
    }
}

}  // namespace
