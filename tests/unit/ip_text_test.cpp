/*
 * Checks how addresses are written as text, alone and with a port. IPv6 inputs are parsed by the
 * system's inet_pton and IPv4 ones built from four numbers, so the expected strings do not depend
 * on a parser of the platform code. A table covers the shortening of IPv6, and single tests cover
 * dotted IPv4, the two forms with a port and the unspecified addresses.
 */
#include "platform/ip_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// inet_pton fills only the sixteen bytes, so the family flag is set by hand. A literal that does
// not parse fails the running test but still returns an address, and the checks after it go on.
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

// The embedded forms end in the bytes 192, 0, 2, 10, which are c0 00 02 0a in hex: two groups,
// c000 and 020a, the second losing its leading zero.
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

TEST(IpText, AddressTextHasNoBracketsButLogFormHas) {
    const platform::SocketAddress a6{v6("2001:db8::7"), 50000};
    EXPECT_EQ(platform::address_text(a6), "2001:db8::7:50000");
    EXPECT_EQ(platform::host_port_text(a6), "[2001:db8::7]:50000");

    const platform::SocketAddress a4{platform::IpAddress::v4_of(192, 0, 2, 10), 5060};
    EXPECT_EQ(platform::address_text(a4), "192.0.2.10:5060");
    EXPECT_EQ(platform::host_port_text(a4), "192.0.2.10:5060");

    // The flag says IPv6 here, yet no brackets are expected: the mapped address is written dotted,
    // so its text has no colons to keep apart from the port.
    const platform::SocketAddress mapped{v6("::ffff:127.0.0.1"), 5060};
    EXPECT_EQ(platform::host_port_text(mapped), "127.0.0.1:5060");
}

TEST(IpText, UnspecifiedAddresses) {
    EXPECT_TRUE(platform::IpAddress::v4_of(0, 0, 0, 0).is_unspecified());
    EXPECT_TRUE(v6("::").is_unspecified());
    EXPECT_FALSE(v6("::1").is_unspecified());
    EXPECT_FALSE(platform::IpAddress::v4_of(0, 0, 0, 1).is_unspecified());
}

}  // namespace
