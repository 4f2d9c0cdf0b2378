#pragma once
// The query of a /mediaTest request: seconds (5..60, default 20), ptime (10, 20 or 30 ms,
// default 20), size (64..1200 bytes, default 172), port (1..65535, default 5004) and stream
// (0 or 1, default 0); load (none, up, down or both, default none), streams (1..8, default 4:
// the load's TCP connections in all) and dscp (0..63, default 46: the media packets' marking).
// A loaded test runs 15 to 60 s.
#include <cstdint>
#include <string_view>

#include "platform/result.hpp"
#include "testtool/media/dscp_verdict.hpp"
#include "testtool/media/media_load.hpp"

namespace testtool {

struct MediaRequest {
    int seconds = 20;
    int ptime_ms = 20;
    std::size_t size = 172;  // an RTP header and 20 ms of G.711
    std::uint16_t port = 5004;
    bool stream = false;
    media::LoadDirection load = media::LoadDirection::none;
    int streams = media::default_streams;
    int dscp = media::default_dscp;

    // Packets the test sends: seconds * 1000 / ptime.
    std::uint32_t packets() const { return static_cast<std::uint32_t>(seconds * 1000 / ptime_ms); }
};

// The request, or the one-line reason it is refused, such as
// "seconds must be a whole number from 5 to 60, not \"90\"".
platform::Result<MediaRequest> parse_media_query(std::string_view raw_query);

}  // namespace testtool
