#pragma once
// GET /natBehavior: how the router maps and filters UDP (RFC 5780 behaviour discovery
// against a STUN server with two addresses and two ports), whether it keeps the local port,
// and whether it hairpins. Three runs in a row, each from fresh local ports: one socket for
// the mapping tests, one for the filtering tests (so that the mapping tests open no filter for
// them), one that sends to the first one's mapped address. The tests of one run go out
// together; each request is resent after 500 ms and 1500 ms, and a phase of the run ends
// 2 s after its start, so the whole route ends within 15 s whatever the server does.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct NatBehaviorSettings {
    std::string udp_test_host;
    std::uint16_t server_port = 3478;
    int runs = 3;
    std::chrono::milliseconds first_resend{500};
    std::chrono::milliseconds second_resend{1500};
    std::chrono::milliseconds phase_limit{2000};
    std::chrono::milliseconds route_limit{14000};  // no run starts that could end after it
};

// The route's handler; one run at a time, a second request meanwhile gets 409.
platform::http::Handler nat_behavior(NatBehaviorSettings settings);

}  // namespace testtool
