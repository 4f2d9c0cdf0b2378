// The test peer's command line.
#include <gtest/gtest.h>

#include "peer/options.hpp"

namespace {

using testpeer::ParsedOptions;

// Every case passes the same page directory as the second argument, so Defaults can check that it
// comes back unchanged in page_dir. The arguments hold no program name, and an empty list stands
// for a bare command line.
platform::Result<ParsedOptions> parse(std::vector<std::string> args) {
    return testpeer::parse_options(args, "/srv/page");
}

TEST(PeerOptions, Defaults) {
    const auto parsed = parse({});
    ASSERT_TRUE(parsed) << parsed.error();
    const ParsedOptions& p = *parsed;
    // The size is asserted rather than expected, because the next line indexes element 0.
    ASSERT_EQ(p.options.addresses.size(), 1u);
    EXPECT_EQ(platform::ip_text(p.options.addresses[0]), "127.0.0.1");
    EXPECT_EQ(p.options.http_address, "127.0.0.1:8080");
    EXPECT_EQ(p.options.page_dir, "/srv/page");
    EXPECT_FALSE(p.options.responder.alg.rewrite);
    EXPECT_TRUE(p.options.responder.silent_ports.empty());
    EXPECT_GE(p.options.responder.rate.burst, 52);  // one SIP ALG probe and one port probe
    EXPECT_EQ(p.options.load.port, 5005);
    EXPECT_EQ(p.options.load.limits.source_mbps, 100);
    EXPECT_EQ(p.options.load.limits.total_mbps, 1000);
}

TEST(PeerOptions, LoadService) {
    const auto parsed = parse({"-load", "6000", "-loadMbps", "20.5", "-loadCap", "300"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->options.load.port, 6000);
    EXPECT_EQ(parsed->options.load.limits.source_mbps, 20.5);
    EXPECT_EQ(parsed->options.load.limits.total_mbps, 300);
    // Port 0 is accepted although 5060 and 65536 below are refused.
    EXPECT_EQ(parse({"-load", "0"})->options.load.port, 0);
    // Messages are compared whole, so rewording one in the parser breaks its row. 65536 is one
    // past the largest 16-bit port, and inf would pass a bare lower bound of 1. In the last row
    // 100 is a valid number by itself and fails only against the 200 given for -loadMbps.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"-load", "5060"}, "invalid -load: 5060 (a TCP port other than 5060, or 0)"},
        {{"-load", "65536"}, "invalid -load: 65536 (a TCP port other than 5060, or 0)"},
        {{"-loadMbps", "0.5"}, "invalid -loadMbps: 0.5 (a number from 1)"},
        {{"-loadMbps", "inf"}, "invalid -loadMbps: inf (a number from 1)"},
        {{"-loadMbps", "200", "-loadCap", "100"}, "invalid -loadCap: 100 (a number from -loadMbps)"},
    };
    for (const auto& c : bad) {
        const auto p = parse(c.args);
        ASSERT_FALSE(p) << c.args[0];
        EXPECT_EQ(p.error(), c.error);
    }
}

TEST(PeerOptions, MisbehaviourAndAddresses) {
    const auto parsed = parse({"-addr", "127.0.0.1,::1,[::]", "-alg", "rewrite", "-algAddr",
                               "203.0.113.7", "-silent", "5060,15500", "-rate=2.5", "-burst=7",
                               "-http="});
    ASSERT_TRUE(parsed) << parsed.error();
    const ParsedOptions& p = *parsed;
    ASSERT_EQ(p.options.addresses.size(), 3u);
    EXPECT_TRUE(p.options.addresses[1].v6);
    EXPECT_TRUE(p.options.addresses[2].is_unspecified());
    EXPECT_TRUE(p.options.responder.alg.rewrite);
    ASSERT_TRUE(p.options.responder.alg.address);
    EXPECT_EQ(platform::ip_text(*p.options.responder.alg.address), "203.0.113.7");
    EXPECT_EQ(p.options.responder.silent_ports, (std::set<std::uint16_t>{5060, 15500}));
    EXPECT_EQ(p.options.responder.rate.per_second, 2.5);
    EXPECT_EQ(p.options.responder.rate.burst, 7);
    EXPECT_EQ(p.options.http_address, "");
}

TEST(PeerOptions, StunSecondAddressPairsWithTheFirstAddressOfItsFamily) {
    EXPECT_FALSE(parse({})->options.stun);
    const auto parsed = parse({"-addr", "::1,192.0.2.1,192.0.2.9", "-stunAddr2", "192.0.2.2"});
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->options.stun);
    EXPECT_EQ(platform::ip_text(parsed->options.stun->primary), "192.0.2.1");
    EXPECT_EQ(platform::ip_text(parsed->options.stun->secondary), "192.0.2.2");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-stunAddr2", "x"}, {"-stunAddr2", "::2"}, {"-stunAddr2", "127.0.0.1"},
             {"-stunAddr2", "0.0.0.0"}, {"-addr", "0.0.0.0", "-stunAddr2", "127.0.0.2"}}) {
        const auto p = parse(args);
        ASSERT_FALSE(p) << args[1];
        // Searching back from position 0 can match only at the start, so this checks the prefix
        // and leaves the rest of the message free.
        EXPECT_EQ(p.error().rfind("invalid -stunAddr2: ", 0), 0u) << p.error();
    }
}

TEST(PeerOptions, BadValuesAreErrors) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-addr", "localhost"}, {"-addr", ""}, {"-alg", "yes"}, {"-algAddr", "x"},
             {"-silent", "15050"}, {"-silent", "80"}, {"-rate", "0"}, {"-rate", "nan"},
             {"-burst", "0"}, {"-logEvery", "-1"}, {"-nosuch", "1"}, {"-tlsCert", "c.pem"},
             {"-tlsKey", "k.pem"}}) {
        // Each row needs at least two strings, since the failure message reads args[1].
        const auto p = parse(args);
        ASSERT_FALSE(p) << args[0] << " " << args[1];
        EXPECT_FALSE(p.error().empty());
    }
    // Either TLS option alone is an error above; together they pass. The test creates neither
    // file, so parsing must not depend on opening them.
    const auto tls = parse({"-tlsCert", "c.pem", "-tlsKey", "k.pem"});
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_EQ(tls->options.tls_cert, "c.pem");
    EXPECT_EQ(tls->options.tls_key, "k.pem");
    // Asking for help is a successful parse with a flag set, not an error.
    const auto help = parse({"-h"});
    ASSERT_TRUE(help) << help.error();
    EXPECT_TRUE(help->help);
}

}  // namespace
