#pragma once
// One run of the call quality test on a connected UDP socket: the open exchange that gets the
// peer's session cookie, the stream on absolute deadlines t0 + i * ptime (a thread of its
// own), the replies read on another thread with their arrival times, and the close exchange
// that gets the peer's totals. Ends early, with an error text, when no reply comes within
// 3 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp_socket.hpp"
#include "testtool/media/dscp_verdict.hpp"
#include "testtool/media/media_figures.hpp"
#include "testtool/media/media_options.hpp"
#include "wire/rtp_packet.hpp"

namespace testtool {

struct MediaSessionHooks {
    // Called about a second after each second of the stream with its row as known then and,
    // with a load, whether the second was loaded.
    std::function<void(const media::SecondRow&, std::optional<bool> loaded)> on_second;
    // Asked a few times a second; true stops the stream (the browser has gone away).
    std::function<bool()> should_stop;
    // With a load: called once with the session's cookie when the stream has run for
    // load_after (from the stream's control thread, not its sender); true when the load runs.
    // stop_load is called when the last packet has left.
    std::chrono::milliseconds load_after{0};
    std::function<bool(const rtp::Cookie&)> start_load;
    std::function<void()> stop_load;
};

struct MediaRun {
    media::RunRecord record;
    std::vector<double> lateness_ms;  // per packet sent: how late it left against its schedule
    std::string error;                // set when the test ended because nothing came back
    std::optional<std::uint32_t> loaded_from;  // the first packet sent with the load running
    media::DscpTally down_dscp;       // of the peer's answers that were taken
    media::DscpTally up_dscp;         // as the peer says the packets of those answers arrived
};

// `peer` names the peer in error texts, as "host:port".
MediaRun run_media_session(platform::udp::Socket& socket, const MediaRequest& request,
                           const std::string& peer, const MediaSessionHooks& hooks);

}  // namespace testtool
