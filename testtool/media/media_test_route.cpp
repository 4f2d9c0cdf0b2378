#include "testtool/media/media_test_route.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ip_text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/udp_receive_time.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/media/media_options.hpp"
#include "testtool/media/media_result.hpp"
#include "testtool/media/media_session.hpp"
#include "testtool/media/media_stream.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/api/text_response.hpp"

namespace testtool {
namespace {

MediaTestResult result_of(const MediaRun& run, int ptime_ms) {
    MediaTestResult result;
    result.figures = media::analyse(run.record);
    result.sender_jitter_ms = media::percentile(run.lateness_ms, 99);
    result.error = run.error;
    const media::Figures& f = result.figures;
    if (f.any_reply) {
        result.quality = media::call_quality({
            .median_rtt_ms = f.rtt.median_ms.value_or(0),
            .pdv_p99_up_ms = f.up.pdv_p99_ms.value_or(0),
            .pdv_p99_down_ms = f.down.pdv_p99_ms.value_or(0),
            .ptime_ms = static_cast<double>(ptime_ms),
            // An upload whose losses are unknown adds none; the download counts what never came back.
            .up = f.up.loss_known ? media::DirectionLoss{.loss_pct = f.up.loss_pct, .burst_ratio = f.up.burst_ratio}
                                  : media::DirectionLoss{},
            .down = {.loss_pct = f.down.loss_pct, .burst_ratio = f.down.burst_ratio},
        });
    }
    return result;
}

std::string decimal(double value, int places) {
    std::string out;
    platform::json::append_decimal(out, value, places);
    return out;
}

// The closing log line: the key figures, or why there are none.
std::string summary(const MediaTestResult& r) {
    if (!r.quality) return "media test ended: " + std::string(no_media_path) + ": " + r.error;
    const media::Figures& f = r.figures;
    return "media test ended: sent " + std::to_string(f.sent) + ", RTT median " +
           decimal(f.rtt.median_ms.value_or(0), 2) + " ms, loss up " +
           (f.up.loss_known ? decimal(f.up.loss_pct, 2) + "%" : std::string("unknown")) + " down " +
           decimal(f.down.loss_pct, 2) + "%, jitter up " +
           decimal(f.up.jitter_ms.value_or(0), 2) + " ms down " +
           decimal(f.down.jitter_ms.value_or(0), 2) + " ms, R " + decimal(r.quality->r, 1) +
           ", MOS " + decimal(r.quality->mos, 2) + " (" + std::string(r.quality->rating) + ")";
}

}  // namespace

platform::http::Handler media_test(MediaTestSettings settings) {
    auto single = std::make_shared<SingleRun>();
    return [settings = std::move(settings), single](platform::http::ResponseWriter& w,
                                                     platform::http::Request& r) {
        const platform::Result<MediaRequest> request = parse_media_query(r.raw_query);
        if (!request) {
            respond_text(w, 400, request.error());
            return;
        }
        const std::optional<SingleRun::Ticket> turn = single->try_start();
        if (!turn) {
            respond_text(w, 409, "a call quality test is already running; try again when it has ended");
            return;
        }
        const std::string address = settings.udp_test_host + ':' + std::to_string(request->port);
        platform::Result<platform::udp::Socket> dialed = platform::udp::dial(address);
        if (!dialed) {
            respond_dial_failure(w, dialed.error());
            return;
        }
        platform::udp::Socket& socket = *dialed;
        platform::udp::enable_receive_times(socket);
        const std::string peer = platform::host_port_text(socket.peer_address());
        platform::log::line("media test to " + peer + " from " +
                            platform::host_port_text(socket.local_address()) + ": " +
                            std::to_string(request->seconds) + " s, ptime " +
                            std::to_string(request->ptime_ms) + " ms, " +
                            std::to_string(request->size) + " bytes");

        MediaSessionHooks hooks;
        if (request->stream) {
            hooks.on_second = [&w](const media::SecondRow& row) {
                w.write(to_json(row) + '\n');
                w.flush();
            };
        }
        hooks.should_stop = [&r] { return r.client_gone && r.client_gone(); };
        const MediaRun run = run_media_session(socket, *request, peer, hooks);

        const MediaTestResult result = result_of(run, request->ptime_ms);
        std::string body = to_json(result);
        if (request->stream) body += '\n';
        w.write(body);
        platform::log::line(summary(result));
    };
}

}  // namespace testtool
