#pragma once
// GET /algVariants: the SIP ALG probe's INVITE and five variants of it, one after another,
// to catch an ALG that the single probe misses (one that needs CR LF line ends, watches TCP,
// rewrites REGISTER, or only port 5060), and an OPTIONS over TLS to port 5061 whose
// certificate is checked against the fingerprint the test peer tells over UDP (a middlebox
// that intercepts TLS answers with a certificate of its own).
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct AlgVariantsSettings {
    std::string udp_test_host;
    std::uint16_t sip_port = 5060;
    std::uint16_t other_port = 5080;
    std::uint16_t tls_port = 5061;
    std::chrono::milliseconds time_limit{3000};   // per variant
    std::chrono::milliseconds resend_after{500};  // one resend over UDP
};

// The route's handler; one run at a time, a second request meanwhile gets 409.
platform::http::Handler alg_variants(AlgVariantsSettings settings);

}  // namespace testtool
