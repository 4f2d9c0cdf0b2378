#pragma once
// What the peer's media service writes into its answers: the open and close answers (RTCP,
// wire/rtcp_packet.hpp) and the RTP header of its own stream of media answers. The stream's
// SSRC, first sequence and timestamp offset come from the session cookie, so the peer keeps
// no state for them: sequence = first + answers sent before, timestamp = offset + the peer's
// own 8 kHz clock since the cookie's issue second (each sender stamps with its own clock).
#include <cstdint>
#include <string>

#include "peer/rate_limit.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace testpeer {

struct PeerStream {
    std::uint32_t ssrc = 0;
    std::uint16_t first_sequence = 0;
    std::uint32_t first_timestamp = 0;
};

// From the cookie's MAC bytes.
PeerStream peer_stream(const testtool::rtp::Cookie& cookie);

// The peer's RTP timestamp at `now` for a session whose cookie was issued at second issued_s
// of Clock.
std::uint32_t peer_timestamp(const testtool::rtp::Cookie& cookie, std::uint32_t issued_s, Clock::time_point now);

// The header of the answer that follows `answered_before` others; the first has the marker.
testtool::rtp::Header media_answer_header(const testtool::rtp::Cookie& cookie, std::uint32_t issued_s,
                                          std::uint32_t answered_before, Clock::time_point now);

// The answer to an open request: the request's fields echoed with the cookie, from the peer's
// stream's SSRC. As long as the request.
std::string open_answer(const testtool::rtcp::Open& request, const testtool::rtp::Cookie& cookie);

// What the session knows at the close.
struct CloseTotals {
    std::uint32_t answered = 0;
    std::uint32_t received = 0;
    std::uint32_t map = 0;
};

// The answer to a close request: the session's totals, the peer's sender report (its media
// answers, each as long as the agent's packets, whose payload size the request's report
// gives) and BYE. As long as the request.
std::string close_answer(const testtool::rtcp::Close& request, std::uint32_t issued_s, const CloseTotals& totals,
                         Clock::time_point received, Clock::time_point now);

}  // namespace testpeer
