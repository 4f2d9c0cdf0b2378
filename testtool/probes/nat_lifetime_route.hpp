#pragma once
// GET /natLifetime: how long the router keeps an idle UDP mapping. A ladder of fresh sockets
// each exchange one datagram with the test peer and then stay silent for their own idle
// time; at that time another socket asks the peer to send to the rung's public address and
// port, and the rung is alive when that datagram arrives. The ladder stops after two dead
// rungs in a row. "pattern=stream" makes each rung exchange once more 3 s after the first
// (routers keep active flows longer); "stream=1" writes each resolved rung as a JSON line
// before the final document.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct NatLifetimeSettings {
    std::string udp_test_host;
    std::uint16_t peer_port = 5070;
    std::chrono::milliseconds rung_spacing{100};  // at most 10 new sockets a second
    std::chrono::milliseconds exchange_limit{3000};
    std::chrono::milliseconds resend_after{500};
    std::chrono::milliseconds stream_second_after{3000};
    std::chrono::milliseconds alive_wait{1000};  // after the peer said it sent
};

// The route's handler; one run at a time, a second request meanwhile gets 409.
platform::http::Handler nat_lifetime(NatLifetimeSettings settings);

}  // namespace testtool
