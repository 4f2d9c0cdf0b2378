#pragma once
// The peer's UDP side: every service port on every address, one thread, answers decided by the
// responder, and the counts logged every so often when they have changed.
#include <chrono>
#include <functional>
#include <string_view>

#include "peer/responder.hpp"
#include "platform/udp_endpoints.hpp"

namespace testpeer {

// Told of each answer as it goes out (the datagram it answers and the answer's bytes).
using AnswerObserver = std::function<void(const platform::udp::Datagram&, std::string_view answer)>;

// Serves for ever on the calling thread.
[[noreturn]] void serve_udp(platform::udp::Endpoints& endpoints, Responder& responder,
                            std::chrono::seconds log_every, AnswerObserver observe = {});

}  // namespace testpeer
