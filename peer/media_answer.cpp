/*
 * Turns a session cookie and a few counters into the headers and control packets the peer sends
 * back. The SSRC, first sequence and timestamp base are derived anew from the cookie on each call,
 * so the media, open and close answers of one session agree without shared state. The caller
 * supplies the issue second, the counts and the times.
 */
#include "peer/media_answer.hpp"

#include <algorithm>
#include <chrono>

namespace testpeer {
namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// At 8 kHz this is 125,000 ns, so 20 ms make 160 ticks.
constexpr std::int64_t ns_per_tick = 1'000'000'000 / rtp::clock_rate;

}  // namespace

// Bytes 0 to 3 hold the issue second and are left out; the eight MAC bytes after them are split 4,
// 2 and 2. The last two become the upper half of the timestamp, so 0x1234 gives 0x12340000.
PeerStream peer_stream(const rtp::Cookie& c) {
    return {.ssrc = rtp::get_be<std::uint32_t>(reinterpret_cast<const char*>(c.data() + 4)),
            .first_sequence = rtp::get_be<std::uint16_t>(reinterpret_cast<const char*>(c.data() + 8)),
            .first_timestamp = std::uint32_t{rtp::get_be<std::uint16_t>(reinterpret_cast<const char*>(c.data() + 10))} << 16};
}

std::uint32_t peer_timestamp(const rtp::Cookie& cookie, std::uint32_t issued_s, Clock::time_point now) {
    // A time before the issue second counts as zero, which keeps the unsigned conversion below
    // from turning it into a huge timestamp.
    const std::int64_t since = std::max<std::int64_t>(0, ns_of(now) - std::int64_t{issued_s} * 1'000'000'000);
    return peer_stream(cookie).first_timestamp + static_cast<std::uint32_t>(static_cast<std::uint64_t>(since / ns_per_tick));
}

rtp::Header media_answer_header(const rtp::Cookie& cookie, std::uint32_t issued_s, std::uint32_t answered_before,
                                Clock::time_point now) {
    const PeerStream s = peer_stream(cookie);
    return {.marker = answered_before == 0,
            .sequence = static_cast<std::uint16_t>(s.first_sequence + answered_before),
            .timestamp = peer_timestamp(cookie, issued_s, now),
            .ssrc = s.ssrc};
}

std::string open_answer(const rtcp::Open& request, const rtp::Cookie& cookie) {
    rtcp::Open answer = request;
    answer.ssrc = peer_stream(cookie).ssrc;
    answer.cookie = cookie;
    return rtcp::encode(answer, rtcp::peer_cname);
}

std::string close_answer(const rtcp::Close& request, std::uint32_t issued_s, const CloseTotals& totals,
                         Clock::time_point received, Clock::time_point now) {
    // A report of no packets gives 0 and avoids a division by zero. With 50 packets and 8600
    // octets each has 172, so 48 answers are reported as 8256 octets.
    const std::uint64_t octets_each = request.packets == 0 ? 0 : request.octets / request.packets;
    const auto hold = std::clamp<std::int64_t>(ns_of(now) - ns_of(received), 0, 0xFFFFFFFF);
    return rtcp::encode(rtcp::Close{.ssrc = peer_stream(request.cookie).ssrc,
                                    .rtp_timestamp = peer_timestamp(request.cookie, issued_s, now),
                                    .packets = totals.answered,
                                    .octets = static_cast<std::uint32_t>(octets_each * totals.answered),
                                    .cookie = request.cookie,
                                    .sent = request.sent,
                                    .agent_sent_ns = request.agent_sent_ns,
                                    .peer_received_ns = static_cast<std::uint64_t>(ns_of(received)),
                                    .peer_hold_ns = static_cast<std::uint32_t>(hold),
                                    .peer_answered = totals.answered,
                                    .peer_received = totals.received,
                                    .peer_map = totals.map},
                        rtcp::peer_cname);
}

}  // namespace testpeer
