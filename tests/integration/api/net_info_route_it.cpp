// /netInfo from the agent as a browser meets it: behind a home router (a veth with the
// default route through the router), and in a namespace with no route to the test peer.
#include <gtest/gtest.h>

#include "tests/integration/probe_fixture.hpp"

namespace {

using probetest::browser_get;
using probetest::RoutedProbeTest;
using testsupport::JsonValue;
using testsupport::RoutedPath;

const std::vector<std::string> keys = {"LocalAddress", "Interface",   "InterfaceKind", "Gateway",
                                       "WifiSignal",   "WifiRssiDbm", "Ipv6",          "Error"};

class NetInfoRoute : public RoutedProbeTest {};

TEST_F(NetInfoRoute, BehindARouterShowsTheVethAndItsGateway) {
    start_all({}, false);
    const auto a = call(browser_get("/netInfo"), keys);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200);
    EXPECT_EQ(a->doc["LocalAddress"].text, RoutedPath::client_ip);
    EXPECT_EQ(a->doc["Interface"].text, "cl0");
    EXPECT_EQ(a->doc["InterfaceKind"].text, "other");  // a veth has no device behind it
    EXPECT_EQ(a->doc["Gateway"].text, RoutedPath::router_client_ip);
    EXPECT_EQ(a->doc["WifiSignal"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["WifiRssiDbm"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["Ipv6"].kind, JsonValue::Kind::boolean);
    EXPECT_FALSE(a->doc["Ipv6"].boolean);
    EXPECT_EQ(a->doc["Error"].kind, JsonValue::Kind::null);
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});  // nothing logged, nothing sent
}

TEST_F(NetInfoRoute, WithoutARouteSaysWhyAndStillAnswers) {
    start(RoutedPath::peer_ip);  // only loopback in this namespace
    const auto a = call(browser_get("/netInfo"), keys);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200);
    EXPECT_EQ(a->doc["LocalAddress"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["Gateway"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["InterfaceKind"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["Error"].text, "dial udp 198.51.100.2:5060: connect: network is unreachable");
    EXPECT_EQ(a->doc["Ipv6"].kind, JsonValue::Kind::boolean);
    EXPECT_FALSE(a->doc["Ipv6"].boolean);
}

}  // namespace
