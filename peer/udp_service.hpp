#pragma once
// The peer's UDP side: every service port on every address, one thread, answers decided by the
// responder (the SIP message size test's requests on port 5060 by the size service, when
// there is one), and the counts logged every so often when they have changed.
#include <chrono>
#include <functional>
#include <string_view>

#include "peer/responder.hpp"
#include "peer/sip_size_service.hpp"
#include "peer/tls_fingerprint_service.hpp"
#include "platform/udp_endpoints.hpp"

namespace testpeer {

// Told of each answer as it goes out (the datagram it answers and the answer's bytes).
using AnswerObserver = std::function<void(const platform::udp::Datagram&, std::string_view answer)>;

// Serves for ever on the calling thread; size and fingerprint may be null (no size test, no
// fingerprint answers).
[[noreturn]] void serve_udp(platform::udp::Endpoints& endpoints, Responder& responder,
                            SizeService* size, std::chrono::seconds log_every, AnswerObserver observe = {},
                            FingerprintService* fingerprint = nullptr);

}  // namespace testpeer
