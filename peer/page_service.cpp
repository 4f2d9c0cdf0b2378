/*
 * Admits page connections through a shared gate, keyed by the caller's address. A connection the
 * gate admits gets a callback that releases its id, while a detached thread sweeps the gate every
 * second. Both hold the gate by reference, so it must outlive them.
 */
#include "peer/page_service.hpp"

#include <thread>

#include "peer/page_server.hpp"

namespace testpeer {
namespace {

bool is_loopback(const platform::IpAddress& ip) {
    if (ip.is_v4_like()) return (ip.v6 ? ip.bytes[12] : ip.bytes[0]) == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
}

}  // namespace

platform::http::ConnectionGate page_gate(ConnectionGate& gate) {
    return [&gate](const platform::SocketAddress& peer, std::shared_ptr<platform::net::ConnectionCut> cut)
               -> std::optional<std::function<void()>> {
        // Nothing was admitted, so there is no id to release.
        if (is_loopback(peer.ip)) return std::function<void()>([] {});
        const std::optional<ConnectionGate::Id> id = gate.admit(peer.ip, std::move(cut), Clock::now());
        if (!id) return std::nullopt;
        return std::function<void()>([&gate, id = *id] { gate.release(id); });
    };
}

std::string serve_page(const platform::http::Listener& listener, const std::string& page_dir,
                       ConnectionGate& gate) {
    std::thread([&gate] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            gate.sweep(Clock::now());
        }
    }).detach();
    return platform::http::serve_gated(listener, page_handler(page_dir), page_gate(gate));
}

}  // namespace testpeer
