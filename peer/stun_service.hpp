#pragma once
// The STUN ports on their own thread, with their counts logged every so often when they have
// changed.
#include <chrono>

#include "peer/stun_responder.hpp"
#include "platform/udp_endpoints.hpp"

namespace testpeer {

// Serves for ever on the calling thread.
[[noreturn]] void serve_stun(platform::udp::Endpoints& endpoints, StunResponder& responder,
                             std::chrono::seconds log_every);

}  // namespace testpeer
