// What the agent reads of the test peer's answers: any datagram either decodes (as RTCP open
// or close, or as RTP media, as RFC 5761 tells them apart) to a packet that encodes back to
// the same bytes or its own test fields, or is refused; and any set of answers, with
// whatever sequence numbers, maps and times a peer writes, gives figures and a document that
// is valid JSON with its keys in order.
#include <boost/json/src.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "testtool/media/call_quality.hpp"
#include "testtool/media/media_figures.hpp"
#include "testtool/media/media_result.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
namespace media = testtool::media;

// Builds a RunRecord from the input, as if an agent had sent some packets and collected answers,
// and follows it through the whole evaluation. Datagrams that rtp::decode accepts become replies;
// packet_fates and analyse then work on the record, call_quality on the figures, and to_json on
// the result. At each stage the counts must add up or the values stay in range, and the final text
// must parse with its keys in a fixed order.
std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key().data(), member.key().size());
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    media::RunRecord run;
    run.sent = in.ConsumeIntegralInRange<std::uint32_t>(0, 6000);
    run.ptime_ms = in.PickValueInArray({10, 20, 30});
    const int answers = in.ConsumeIntegralInRange(0, 64);
    for (int i = 0; i < answers && in.remaining_bytes() > 0; ++i) {
        const std::string datagram = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 200));
        if (rtcp::is_control(datagram)) {
            const std::optional<rtcp::Control> c = rtcp::decode(datagram);
            if (!c) continue;
            if (const auto* open = std::get_if<rtcp::Open>(&*c)) {
                FUZZ_CHECK(rtcp::encode(*open, datagram.substr(18, rtcp::cname_size)) == datagram);
            } else {
                const auto& close = std::get<rtcp::Close>(*c);
                std::string unread = datagram;
                unread.replace(8, 8, 8, '\0');  // the sender report's NTP time is not read
                FUZZ_CHECK(rtcp::encode(close, datagram.substr(38, rtcp::cname_size)) == unread);
                run.totals = media::PeerTotals{close.peer_received, close.peer_answered, close.peer_map};
            }
            continue;
        }
        const std::optional<rtp::Packet> p = rtp::decode(datagram);
        if (!p) continue;
        FUZZ_CHECK(datagram.size() >= rtp::min_packet && datagram.size() <= rtp::max_packet);
        // The header and the agent's own fields survive a round trip.
        const std::string again = rtp::encode(p->probe, datagram.size());
        FUZZ_CHECK(again.substr(0, 40) == datagram.substr(0, 40));
        run.replies.push_back(media::Reply{
            .agent_seq = p->probe.agent_seq % (run.sent + 1),
            .agent_sent = static_cast<std::int64_t>(p->probe.agent_sent_ns),
            .peer_received = static_cast<std::int64_t>(p->reflection.peer_received_ns),
            .peer_sent = static_cast<std::int64_t>(p->reflection.peer_received_ns + p->reflection.peer_hold_ns),
            .peer_seq = p->reflection.peer_seq,
            .peer_count = p->reflection.peer_count,
            .peer_map = p->reflection.peer_map,
            .agent_received = in.ConsumeIntegral<std::int64_t>(),
        });
    }
    if (in.ConsumeBool()) {
        run.totals = media::PeerTotals{in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>(),
                                       in.ConsumeIntegral<std::uint32_t>()};
    }

    const std::vector<media::Fate> fates = media::packet_fates(run, true);
    FUZZ_CHECK(fates.size() == run.sent);
    // Only the close answer's totals settle every packet.
    if (run.totals) {
        for (media::Fate f : fates) FUZZ_CHECK(f != media::Fate::unknown);
    }

    testtool::MediaTestResult result;
    result.figures = media::analyse(run);
    const media::Figures& f = result.figures;
    const auto unknown = static_cast<std::uint32_t>(std::count(fates.begin(), fates.end(), media::Fate::unknown));
    FUZZ_CHECK(f.up.loss_known == (unknown == 0));
    FUZZ_CHECK(f.up.received + f.up.lost + unknown == run.sent);
    FUZZ_CHECK(f.down.received + f.down.lost == run.sent - f.up.lost);
    FUZZ_CHECK(f.per_second.size() == static_cast<std::size_t>(media::seconds_spanned(run.sent, run.ptime_ms)));
    if (f.any_reply) {
        result.quality = media::call_quality({.median_rtt_ms = f.rtt.median_ms.value_or(0),
                                              .pdv_p99_up_ms = f.up.pdv_p99_ms.value_or(0),
                                              .pdv_p99_down_ms = f.down.pdv_p99_ms.value_or(0),
                                              .ptime_ms = static_cast<double>(run.ptime_ms),
                                              .up = {f.up.loss_pct, f.up.burst_ratio},
                                              .down = {f.down.loss_pct, f.down.burst_ratio}});
        FUZZ_CHECK(result.quality->mos >= 1 && result.quality->mos <= 4.5);
    }
    const std::string text = testtool::to_json(result);
    FUZZ_CHECK(fuzz::is_valid_utf8(text));
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    FUZZ_CHECK(!ec && v.is_object());
    FUZZ_CHECK((keys_of(v.get_object()) ==
                std::vector<std::string>{"Sent", "RttMs", "Up", "Down", "Quality", "PerSecond", "SenderJitterMs", "Error"}));
    if (!f.per_second.empty()) {
        boost::json::parse(testtool::to_json(f.per_second.front()), ec);
        FUZZ_CHECK(!ec);
    }
    return 0;
}
