/*
 * Checks how IP addresses turn into text and text into addresses. The first table goes through
 * v6(), which fills an address with the system's inet_pton, so ip_text is tested without relying
 * on parse_ip. The second table runs the other way: parse_ip reads the input and ip_text writes
 * the result back, so a change in the writer can fail both tables. Single tests in between cover
 * IPv4, the forms with a port and the unspecified address.
 */
#include "platform/ip_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// inet_pton writes 16 bytes in network order straight into bytes. A literal it rejects is reported
// with its text, but the test carries on, so look at that failure before any mismatch that
// follows.
platform::IpAddress v6(const char* text) {
    platform::IpAddress ip;
    ip.v6 = true;
    EXPECT_EQ(::inet_pton(AF_INET6, text, ip.bytes.data()), 1) << text;
    return ip;
}

struct TextCase {
    const char* input;     // parsed as IPv6
    const char* expected;  // ip_text
};

class Ipv6Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Ipv6Text, Rfc5952Form) {
    EXPECT_EQ(platform::ip_text(v6(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ipv6Text,
    ::testing::Values(TextCase{"::1", "::1"},
                      TextCase{"::", "::"},
                      TextCase{"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
                      TextCase{"fe80::abcd:ef01", "fe80::abcd:ef01"},
                      // A single zero group is not shortened.
                      TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                      // The longest run wins; of equal runs the first.
                      TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
                      TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                      TextCase{"1:0:0:0:0:0:0:0", "1::"},
                      TextCase{"0:0:0:0:0:0:0:5", "::5"},
                      // IPv4-mapped addresses are written dotted; other embedded forms not.
                      TextCase{"::ffff:192.0.2.10", "192.0.2.10"},
                      TextCase{"::192.0.2.10", "::c000:20a"},
                      TextCase{"64:ff9b::192.0.2.10", "64:ff9b::c000:20a"}));

TEST(IpText, Ipv4Dotted) {
    EXPECT_EQ(platform::ip_text(platform::IpAddress::v4_of(192, 0, 2, 10)), "192.0.2.10");
    EXPECT_EQ(platform::ip_text(platform::IpAddress::v4_of(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(platform::ip_text(platform::IpAddress::v4_of(255, 255, 255, 255)),
              "255.255.255.255");
}

// The two forms differ only for an address written with colons. A mapped address has v6 set, yet
// its text is dotted, so it gets no brackets.
TEST(IpText, AddressTextHasNoBracketsButLogFormHas) {
    const platform::SocketAddress a6{v6("2001:db8::7"), 50000};
    EXPECT_EQ(platform::address_text(a6), "2001:db8::7:50000");
    EXPECT_EQ(platform::host_port_text(a6), "[2001:db8::7]:50000");

    const platform::SocketAddress a4{platform::IpAddress::v4_of(192, 0, 2, 10), 5060};
    EXPECT_EQ(platform::address_text(a4), "192.0.2.10:5060");
    EXPECT_EQ(platform::host_port_text(a4), "192.0.2.10:5060");

    const platform::SocketAddress mapped{v6("::ffff:127.0.0.1"), 5060};
    EXPECT_EQ(platform::host_port_text(mapped), "127.0.0.1:5060");
}

TEST(IpText, UnspecifiedAddresses) {
    EXPECT_TRUE(platform::IpAddress::v4_of(0, 0, 0, 0).is_unspecified());
    EXPECT_TRUE(v6("::").is_unspecified());
    EXPECT_FALSE(v6("::1").is_unspecified());
    EXPECT_FALSE(platform::IpAddress::v4_of(0, 0, 0, 1).is_unspecified());
}

struct ParseCase {
    const char* input;
    const char* text;  // ip_text of the result; nullptr when the input is not an address
    // Stays true for a mapped address although its text is dotted, so the family must be checked
    // apart from the text.
    bool v6 = false;
};

class ParseIp : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIp, AcceptsOnlyAddressForms) {
    const ParseCase& c = GetParam();
    const std::optional<platform::IpAddress> ip = platform::parse_ip(c.input);
    if (c.text == nullptr) {
        // gtest evaluates the streamed message only when the check fails, and then ip holds a
        // value, so an empty optional is not read here.
        EXPECT_FALSE(ip.has_value()) << c.input << " -> " << platform::ip_text(*ip);
        return;
    }
    ASSERT_TRUE(ip.has_value()) << c.input;
    EXPECT_EQ(platform::ip_text(*ip), c.text);
    EXPECT_EQ(ip->v6, c.v6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIp,
    ::testing::Values(
        ParseCase{"192.0.2.1", "192.0.2.1"}, ParseCase{"0.0.0.0", "0.0.0.0"},
        ParseCase{"255.255.255.255", "255.255.255.255"}, ParseCase{"::", "::", true},
        ParseCase{"::1", "::1", true}, ParseCase{"1::", "1::", true},
        ParseCase{"2001:DB8:0:0::7", "2001:db8::7", true},
        ParseCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
        ParseCase{"fe80::a:b", "fe80::a:b", true},
        // A dotted tail fills the last four bytes.
        ParseCase{"::ffff:10.1.2.3", "10.1.2.3", true},
        ParseCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
        ParseCase{"64:ff9b::192.0.2.10", "64:ff9b::c000:20a", true},
        // Not addresses.
        ParseCase{"", nullptr}, ParseCase{"1.2.3", nullptr}, ParseCase{"1.2.3.4.5", nullptr},
        ParseCase{"256.1.1.1", nullptr}, ParseCase{"01.2.3.4", nullptr},
        ParseCase{"1.2.3.4 ", nullptr}, ParseCase{"1..2.3", nullptr},
        ParseCase{"example.com", nullptr}, ParseCase{"localhost", nullptr},
        ParseCase{":::", nullptr}, ParseCase{":1::", nullptr}, ParseCase{"1:", nullptr},
        ParseCase{"1::2::3", nullptr}, ParseCase{"12345::", nullptr},
        ParseCase{"1:2:3:4:5:6:7:8:9", nullptr},
        // "::" must stand for at least one group.
        ParseCase{"1:2:3:4:5:6:7::8", nullptr}, ParseCase{"1:2:3:4:5:6::1.2.3.4", nullptr},
        ParseCase{"1:2:3:4:5:6:7:1.2.3.4", nullptr}, ParseCase{"::1.2.3", nullptr},
        ParseCase{"::1.2.3.4:5", nullptr}, ParseCase{"[::1]", nullptr},
        ParseCase{"fe80::1%eth0", nullptr}, ParseCase{"g::1", nullptr}));

}  // namespace
