#pragma once
// GET /algTest, the SIP ALG probe: one INVITE over UDP to the test peer's SIP port, and what
// the peer says it received (its base64 reply) beside what was sent.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct AlgProbeSettings {
    std::string udp_test_host;  // the test peer's host, as the udpTestHost option gives it
    std::uint16_t sip_port = 5060;
    std::chrono::milliseconds reply_wait{5000};
};

// The route's handler.
platform::http::Handler AlgTest(AlgProbeSettings settings);

}  // namespace testtool
