#pragma once
// GET /sipSizeTest: SIP OPTIONS requests of growing size over UDP to the test peer's port
// 5060 and answers of the same sizes back, each direction judged on its own, then the path
// MTU each way with don't-fragment set (wire format in wire/sip_size_messages.hpp).
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct SipSizeSettings {
    std::string udp_test_host;
    std::uint16_t sip_port = 5060;
    std::chrono::milliseconds wait{600};          // per try of an exchange; one resend
    std::chrono::milliseconds time_limit{18000};  // the whole run
};

// The route's handler; one run at a time, a second request meanwhile gets 409; a failed
// connect 502.
platform::http::Handler sip_size_test(SipSizeSettings settings);

}  // namespace testtool
