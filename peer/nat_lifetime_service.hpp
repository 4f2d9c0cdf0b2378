#pragma once
// The NAT lifetime probe's UDP port on its own thread, with its counts logged every so often
// when they have changed.
#include <chrono>

#include "peer/nat_lifetime_registry.hpp"
#include "peer/udp_endpoint.hpp"

namespace testpeer {

// Serves for ever on the calling thread.
[[noreturn]] void serve_nat_lifetime(UdpEndpoints& endpoints, NatLifetimeRegistry& registry,
                                     std::chrono::seconds log_every);

}  // namespace testpeer
