#pragma once
// GET /portRange: the ports of the UDP port probe's range (15000 to 20000, every 100th), each
// tried up to five times against the test peer's echo, paced so that a whole run stays below
// the peer's answer rate for one source. A port is blocked only when every try went
// unanswered. "stream=1" writes each port as a JSON line when it resolves (and each retry as
// it goes out) before the final document.
#include <chrono>
#include <string>

#include "platform/http_types.hpp"
#include "testtool/probes/port_range_rules.hpp"

namespace testtool {

struct PortRangeSettings {
    std::string udp_test_host;
    int first_port = 15000;
    int last_port = 20000;
    int port_step = 100;
    RetryRule retry{};  // 5 tries, 1 s apart
    // One datagram every 125 ms, 8 a second: below the peer's 10 a second for one source, so
    // a run never draws on the source's burst, whatever ran before it.
    std::chrono::milliseconds send_interval{125};
};

// The route's handler; one run at a time, a second request meanwhile gets 409.
platform::http::Handler port_range(PortRangeSettings settings);

}  // namespace testtool
