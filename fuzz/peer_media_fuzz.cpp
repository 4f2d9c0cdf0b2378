// The test peer's media service against any datagrams from a few sources: it never answers
// with more bytes than it was sent, and it answers a media or close request only when its
// cookie was issued to that same source address and port.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <set>

#include "fuzz/fuzz_support.hpp"
#include "peer/media_reflector.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    testpeer::MediaSettings settings;
    settings.port = 5004;
    settings.secret.fill(0x5A);
    settings.packets_total = in.ConsumeIntegralInRange<int>(1, 100000);
    testpeer::MediaReflector peer(settings);
    const testpeer::Clock::time_point start = testpeer::Clock::now();
    std::map<std::uint16_t, std::set<rtp::Cookie>> issued;  // by source port (one address)
    testpeer::Clock::time_point now = start;

    while (in.remaining_bytes() > 0) {
        const platform::SocketAddress source{platform::IpAddress::v4_of(192, 0, 2, 1),
                                             in.ConsumeIntegralInRange<std::uint16_t>(40000, 40003)};
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 20000));
        std::string datagram = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 1300));
        // Often a well-formed request, carrying a cookie this source or another got before.
        if (in.ConsumeBool() && datagram.size() >= rtp::min_packet) {
            rtp::Probe p;
            p.kind = in.PickValueInArray({rtp::Kind::open, rtp::Kind::media, rtp::Kind::close});
            p.agent_seq = in.ConsumeIntegral<std::uint32_t>();
            const std::uint16_t from = in.ConsumeIntegralInRange<std::uint16_t>(40000, 40003);
            if (!issued[from].empty()) p.cookie = *issued[from].begin();
            datagram = rtp::encode(p, datagram.size());
        }
        const std::optional<std::string> answer = peer.on_datagram(datagram, source, now);
        if (!answer) continue;
        FUZZ_CHECK(answer->size() == datagram.size());
        const std::optional<rtp::Packet> sent = rtp::decode(datagram);
        FUZZ_CHECK(sent.has_value());
        if (sent->probe.kind == rtp::Kind::open) {
            issued[source.port].insert(rtp::decode(*answer)->probe.cookie);
        } else {
            FUZZ_CHECK(issued[source.port].contains(sent->probe.cookie));
        }
    }
    return 0;
}
