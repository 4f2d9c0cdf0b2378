#pragma once
// GET /portTest, the UDP port probe: a short text to each port of the range in turn, each
// expected back unchanged; it stops at the first port that fails.
#include <chrono>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct PortProbeSettings {
    std::string udp_test_host;  // the test peer's host, as the udpTestHost option gives it
    int first_port = 15000;
    int last_port = 20000;
    int port_step = 100;
    std::chrono::milliseconds reply_wait{5000};  // per port
};

// The route's handler.
platform::http::Handler PortTest(PortProbeSettings settings);

}  // namespace testtool
