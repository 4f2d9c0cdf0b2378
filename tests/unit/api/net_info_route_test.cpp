/*
 * Compares the JSON text that net_info_json builds from hand-filled NetInfo values, in full for
 * two of them, so key order and spacing count as much as the values.
 */
#include <gtest/gtest.h>

#include "testtool/api/net_info_route.hpp"

namespace {

using platform::netinfo::InterfaceKind;
using platform::netinfo::NetInfo;

TEST(NetInfoDocument, KeysInOrderAndNullForUnknown) {
    NetInfo wifi;
    wifi.local_address = "192.168.0.23";
    // The quotes inside the name force escaping: copied raw, they would end the JSON string early.
    wifi.interface_name = "Wi-Fi \"5G\"";
    wifi.kind = InterfaceKind::wifi;
    wifi.gateway = "192.168.0.1";
    wifi.wifi_signal = 88;
    wifi.wifi_rssi_dbm = -56;
    wifi.ipv6 = true;
    EXPECT_EQ(testtool::net_info_json(wifi),
              "{\"LocalAddress\":\"192.168.0.23\",\"Interface\":\"Wi-Fi \\\"5G\\\"\",\"InterfaceKind\":\"wifi\","
              "\"Gateway\":\"192.168.0.1\",\"WifiSignal\":88,\"WifiRssiDbm\":-56,\"Ipv6\":true,\"Error\":null}");

    NetInfo unreachable;
    // Set explicitly because an untouched Ipv6 comes out as null, as the last check shows; false
    // and unknown must stay distinct.
    unreachable.ipv6 = false;
    unreachable.error = "dial udp 198.51.100.2:5060: connect: network is unreachable";
    EXPECT_EQ(testtool::net_info_json(unreachable),
              "{\"LocalAddress\":null,\"Interface\":null,\"InterfaceKind\":null,\"Gateway\":null,"
              "\"WifiSignal\":null,\"WifiRssiDbm\":null,\"Ipv6\":false,"
              "\"Error\":\"dial udp 198.51.100.2:5060: connect: network is unreachable\"}");
    EXPECT_NE(testtool::net_info_json(NetInfo{}).find("\"Ipv6\":null"), std::string::npos);
}

}  // namespace
