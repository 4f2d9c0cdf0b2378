#pragma once
// The accept loop of the peer's TCP services: each connection the gate admits is handled on a
// thread of its own and released from the gate when the handler returns; one the gate refuses
// is closed at once and counted by the caller.
#include <functional>

#include "peer/connection_gate.hpp"
#include "platform/tcp_stream.hpp"

namespace testpeer {

[[noreturn]] void accept_gated(platform::tcp::Listener& listener, ConnectionGate& gate,
                               const std::function<void(platform::tcp::Stream)>& handle,
                               const std::function<void()>& refused);

}  // namespace testpeer
