// The peer's STUN service on datagrams from anywhere: each line a datagram whose first byte
// picks the sender, the peer's address and port it arrived on. Every answer goes to the
// sender's address and port, leaves from one of the peer's two addresses and ports, is a
// Binding success response with the request's transaction id, and is at most 100 bytes.
#include "fuzz/fuzz_support.hpp"
#include "peer/stun_responder.hpp"
#include "wire/stun_message.hpp"

namespace stun = testtool::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const platform::IpAddress primary = platform::IpAddress::v4_of(198, 51, 100, 2);
    const platform::IpAddress secondary = platform::IpAddress::v4_of(198, 51, 100, 3);
    testpeer::StunResponder responder{{.primary = primary, .secondary = secondary, .rate = {.per_second = 5, .burst = 20}}};
    auto now = testpeer::Clock::time_point{};
    for (const std::string& line : fuzz::split(in, '\n')) {
        if (line.empty()) continue;
        const auto pick = static_cast<std::uint8_t>(line[0]);
        const platform::SocketAddress source{platform::IpAddress::v4_of(203, 0, 113, pick % 3),
                                             static_cast<std::uint16_t>(pick % 5 == 4 ? 0 : 40000 + pick % 5)};
        const platform::IpAddress local = (pick & 0x20) != 0 ? secondary : primary;
        const std::uint16_t port = (pick & 0x40) != 0 ? testpeer::stun_other_port : testpeer::stun_port;
        // Requests carry line breaks rarely; the rest of the line is the datagram.
        const platform::udp::Datagram d{port, source, line.substr(1), local, {}, {}};
        now += std::chrono::milliseconds(pick % 16 * 50);
        for (const platform::udp::Outgoing& out : responder.on_datagram(d, now)) {
            FUZZ_CHECK(out.bytes.size() <= testpeer::stun_max_answer);
            FUZZ_CHECK(out.to.ip.bytes == source.ip.bytes && out.to.port == source.port && source.port != 0);
            FUZZ_CHECK(out.from.bytes == primary.bytes || out.from.bytes == secondary.bytes);
            FUZZ_CHECK(out.from_port == testpeer::stun_port || out.from_port == testpeer::stun_other_port);
            const auto answer = stun::decode(out.bytes);
            const auto request = stun::decode(d.bytes);
            FUZZ_CHECK(answer && request && answer->type == stun::binding_success);
            FUZZ_CHECK(request->type == stun::binding_request);
            FUZZ_CHECK(answer->transaction == request->transaction);
        }
    }
    return 0;
}
