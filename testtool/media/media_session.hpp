#pragma once
// One run of the call quality test on a connected UDP socket: the open exchange that gets the
// peer's session cookie, the stream on absolute deadlines t0 + i * ptime (a thread of its
// own), the replies read on another thread with their arrival times, and the close exchange
// that gets the peer's totals. Ends early, with an error text, when no reply comes within
// 3 s.
#include <functional>
#include <string>
#include <vector>

#include "platform/udp_socket.hpp"
#include "testtool/media/media_figures.hpp"
#include "testtool/media/media_options.hpp"

namespace testtool {

struct MediaSessionHooks {
    // Called about a second after each second of the stream with its row as known then.
    std::function<void(const media::SecondRow&)> on_second;
    // Asked a few times a second; true stops the stream (the browser has gone away).
    std::function<bool()> should_stop;
};

struct MediaRun {
    media::RunRecord record;
    std::vector<double> lateness_ms;  // per packet sent: how late it left against its schedule
    std::string error;                // set when the test ended because nothing came back
};

// `peer` names the peer in error texts, as "host:port".
MediaRun run_media_session(platform::udp::Socket& socket, const MediaRequest& request,
                           const std::string& peer, const MediaSessionHooks& hooks);

}  // namespace testtool
