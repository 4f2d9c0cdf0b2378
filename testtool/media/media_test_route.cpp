/*
 * Serves one call quality test per request: it checks the query, takes the turn, dials the peer,
 * runs the session and writes the result as JSON. The session calls back through hooks, which
 * write progress rows, notice a client that has left, and start and stop the load. Afterwards the
 * run record and the load's figures are combined into one result, which feeds both the response
 * body and the closing log line. The hooks hold references to locals of the handler call, so they
 * must not be called once it has returned.
 */
#include "testtool/media/media_test_route.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ip_text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/udp_dscp.hpp"
#include "platform/udp_receive_time.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/media/media_load.hpp"
#include "testtool/media/media_options.hpp"
#include "testtool/media/media_phases.hpp"
#include "testtool/media/media_result.hpp"
#include "testtool/media/media_session.hpp"
#include "testtool/media/media_stream.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/api/text_response.hpp"

namespace testtool {
namespace {

// A null `load` means that no load was asked for, and result.loaded is then left as it is. The
// figures are computed first because the quality is derived from them.
MediaTestResult result_of(const MediaRun& run, const MediaRequest& request, std::optional<int> marked,
                          const media::LoadFigures* load) {
    MediaTestResult result;
    result.figures = media::analyse(run.record);
    // Of 1000 packets this takes the value at rank 990, so the ten latest do not set the figure.
    result.sender_jitter_ms = media::percentile(run.lateness_ms, 99);
    result.error = run.error;
    result.ptime_ms = request.ptime_ms;
    const media::Figures& f = result.figures;
    result.quality = media::quality_of(f.any_reply, f.rtt, f.up, f.down, request.ptime_ms);
    result.up_dscp = media::dscp_verdict(marked, run.up_dscp);
    // A peer that tells what arrived marks its answers as asked (packets long enough to ask).
    const bool peer_marks = run.up_dscp.unknown < static_cast<std::uint32_t>(run.record.replies.size());
    // One answer that tells its marking is enough. With 500 replies and 500 unknown, or with no
    // replies at all, the verdict gets nullopt as the expected marking.
    result.down_dscp = media::dscp_verdict(peer_marks ? std::optional(request.dscp) : std::nullopt, run.down_dscp);
    if (load != nullptr) {
        result.loaded = media::loaded_result(run.record, media::idle_time(request.seconds), run.loaded_from,
                                             request.load, *load);
        // An error of the session itself takes precedence over the load's. Whether a first loaded
        // packet exists decides the wording: with one the load did run, though with fewer streams.
        if (load->error && result.error.empty()) {
            result.error = (run.loaded_from ? "the load ran with fewer streams: " : "the load did not start: ") + *load->error;
        }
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
    // A missing quality, not the error text, decides that there are no figures to print.
    if (!r.quality) return "media test ended: " + std::string(no_media_path) + ": " + r.error;
    const media::Figures& f = r.figures;
    // A missing median or jitter prints as 0.00, while an unknown upstream loss is spelt out.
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
    // Held by shared pointer so that copies of the handler share one gate.
    auto single = std::make_shared<SingleRun>();
    return [settings = std::move(settings), single](platform::http::ResponseWriter& w,
                                                     platform::http::Request& r) {
        // Parsed before the turn is taken, so a bad query gets its 400 even while another test
        // runs.
        const platform::Result<MediaRequest> request = parse_media_query(r.raw_query);
        if (!request) {
            respond_text(w, 400, request.error());
            return;
        }
        const std::optional<SingleRun::Ticket> turn =
            single->start_or_refuse(w, "a call quality test is already running; try again when it has ended");
        // The refusal is left to start_or_refuse, which was handed the writer and the text. The
        // ticket stays in scope until the handler returns, past the stop of the load.
        if (!turn) return;
        const std::string address = settings.udp_test_host + ':' + std::to_string(request->port);
        platform::Result<platform::udp::Socket> dialed = platform::udp::dial(address);
        if (!dialed) {
            respond_dial_failure(w, dialed.error());
            return;
        }
        platform::udp::Socket& socket = *dialed;
        // Both options are set before the session starts, so that they are in place for its first
        // reply.
        platform::udp::enable_receive_times(socket);
        platform::udp::enable_receive_dscp(socket);
        // Kept while the stream runs; where the system does not take the marking, Sent is null.
        platform::Result<platform::udp::DscpMark> mark = platform::udp::mark_dscp(socket, request->dscp);
        // A failed marking does not end the test; nullopt goes on to the upstream verdict instead.
        const std::optional<int> marked = mark ? mark->dscp() : std::nullopt;
        const std::string peer = platform::host_port_text(socket.peer_address());
        platform::log::line("media test to " + peer + " from " +
                            platform::host_port_text(socket.local_address()) + ": " +
                            std::to_string(request->seconds) + " s, ptime " +
                            std::to_string(request->ptime_ms) + " ms, " +
                            std::to_string(request->size) + " bytes");

        MediaSessionHooks hooks;
        if (request->stream) {
            // Flushed after each row, so that the client sees progress while the stream is still
            // running.
            hooks.on_second = [&w](const media::SecondRow& row, std::optional<bool> loaded) {
                w.write(to_json(row, loaded) + '\n');
                w.flush();
            };
        }
        // Where the request has no client_gone callback this gives false, and the stream runs on.
        hooks.should_stop = [&r] { return r.client_gone && r.client_gone(); };
        std::optional<media::MediaLoad> load;
        if (request->load != media::LoadDirection::none) {
            load.emplace();
            hooks.load_after = media::idle_time(request->seconds);
            hooks.start_load = [&](const rtp::Cookie& cookie) {
                // Takes the address the socket is connected to and changes only the port, so the
                // load goes to the same host without a second name lookup.
                platform::SocketAddress at = socket.peer_address();
                at.port = settings.load_port;
                return load->start({.peer = at, .cookie = cookie, .direction = request->load,
                                    .streams = request->streams});
            };
            hooks.stop_load = [&load] { load->stop(); };
        }
        const MediaRun run = run_media_session(socket, *request, peer, hooks);
        std::optional<media::LoadFigures> load_figures;
        if (load) {
            // Stopped here whatever the stop_load hook has done, so this may be a second call. It
            // comes before figures() so that the figures cover the finished load.
            load->stop();
            load_figures = load->figures();
            // Explains a load that never began when neither the load nor the session reported an
            // error, as when the client leaves early. The result then reads "the load did not
            // start: the stream ended before the load was due".
            if (!run.loaded_from && !load_figures->error && run.error.empty()) {
                load_figures->error = "the stream ended before the load was due";
            }
        }

        const MediaTestResult result = result_of(run, *request, marked, load_figures ? &*load_figures : nullptr);
        std::string body = to_json(result);
        if (request->stream) body += '\n';
        w.write(body);
        platform::log::line(summary(result));
    };
}

}  // namespace testtool
