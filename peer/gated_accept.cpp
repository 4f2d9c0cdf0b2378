/*
 * Accepts connections for ever, asks the gate about each and gives an admitted one a detached
 * thread.
 */
#include "peer/gated_accept.hpp"

#include <thread>

namespace testpeer {

void accept_gated(platform::tcp::Listener& listener, ConnectionGate& gate,
                  const std::function<void(platform::tcp::Stream)>& handle, const std::function<void()>& refused) {
    for (;;) {
        std::optional<platform::tcp::Stream> stream = listener.accept(std::chrono::seconds(1));
        if (!stream) continue;
        const std::optional<ConnectionGate::Id> id =
            gate.admit(stream->peer_address().ip, stream->cut_handle(), Clock::now());
        if (!id) {  // closed at once
            refused();
            continue;
        }
        // Nothing joins these threads, so the gate must outlive them all, while each has its own
        // copy of handle.
        std::thread([&gate, handle, id = *id, s = std::move(*stream)]() mutable {
            handle(std::move(s));
            gate.release(id);
        }).detach();
    }
}

}  // namespace testpeer
