#pragma once
// The call quality test, GET /mediaTest: a voice-like RTP stream to the test peer's media
// port and back, answered with the figures of both directions and the call quality that
// follows (testtool/media/media_result.hpp). One test at a time; a second one while it runs gets
// 409. With stream=1 the answer is a progress line a second, then the result, one JSON
// document a line.
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

struct MediaTestSettings {
    std::string udp_test_host;  // the test peer's host, as the udpTestHost option gives it
    std::uint16_t load_port = 5005;  // the test peer's load service, on the same host
};

// The handler; each handler made here allows one test at a time of its own.
platform::http::Handler media_test(MediaTestSettings settings);

}  // namespace testtool
