// The test peer's media service against any datagrams from a few sources (RTCP open and
// close, RTP media, anything else): it never answers with more bytes than it was sent, it
// answers a media or close request only when its cookie was issued to that same source
// address and port, and every answer is of its request's kind, media from the session's own
// stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <set>

#include "fuzz/fuzz_support.hpp"
#include "peer/media_answer.hpp"
#include "peer/media_reflector.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;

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
        if (in.ConsumeBool()) {
            rtp::Cookie cookie{};
            const std::uint32_t seq = in.ConsumeIntegral<std::uint32_t>();
            const std::uint16_t from = in.ConsumeIntegralInRange<std::uint16_t>(40000, 40003);
            if (!issued[from].empty()) cookie = *issued[from].begin();
            switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: datagram = rtcp::encode(rtcp::Open{.ssrc = 1, .nonce = seq}, rtcp::agent_cname); break;
            case 1:
                datagram = rtcp::encode(rtcp::Close{.ssrc = 1, .packets = seq, .octets = seq * 3, .cookie = cookie, .sent = seq},
                                        rtcp::agent_cname);
                break;
            default:
                if (datagram.size() >= rtp::min_packet) {
                    rtp::Probe p;
                    p.cookie = cookie;
                    p.agent_seq = seq;
                    datagram = rtp::encode(p, datagram.size());
                }
            }
        }
        const std::optional<std::string> answer = peer.on_datagram(datagram, source, now);
        if (!answer) continue;
        FUZZ_CHECK(answer->size() == datagram.size());
        if (rtcp::is_control(datagram)) {
            const std::optional<rtcp::Control> asked = rtcp::decode(datagram);
            const std::optional<rtcp::Control> told = rtcp::decode(*answer);
            FUZZ_CHECK(asked && told && asked->index() == told->index());
            if (const auto* open = std::get_if<rtcp::Open>(&*told)) {
                FUZZ_CHECK(open->ssrc == testpeer::peer_stream(open->cookie).ssrc);
                issued[source.port].insert(open->cookie);
            } else {
                FUZZ_CHECK(issued[source.port].contains(std::get<rtcp::Close>(*asked).cookie));
            }
        } else {
            const std::optional<rtp::Packet> sent = rtp::decode(datagram);
            const std::optional<rtp::Packet> told = rtp::decode(*answer);
            FUZZ_CHECK(sent && told);
            FUZZ_CHECK(issued[source.port].contains(sent->probe.cookie));
            FUZZ_CHECK(told->probe.rtp.ssrc == testpeer::peer_stream(sent->probe.cookie).ssrc);
            // The marking an answer asks for, and the one it reports, are DSCPs or nothing;
            // writing the report keeps the answer's length.
            std::string reported = *answer;
            const std::optional<int> wanted = rtp::dscp_field(reported, rtp::offset::wanted_dscp);
            FUZZ_CHECK(!wanted || (*wanted >= 0 && *wanted < 64));
            rtp::put_dscp_field(reported, rtp::offset::received_dscp, in.ConsumeIntegralInRange<int>(-1, 70));
            FUZZ_CHECK(reported.size() == answer->size());
            const std::optional<int> back = rtp::dscp_field(reported, rtp::offset::received_dscp);
            FUZZ_CHECK(!back || (*back >= 0 && *back < 64));
        }
    }
    return 0;
}
