/*
 * Sends one INVITE over UDP and answers with JSON that sets the sent message beside the reply,
 * both raw and base64-decoded. A failed dial ends the run through respond_dial_failure. Receive
 * and decode errors are only logged, and the document is still written with whatever came.
 */
#include "testtool/probes/alg_test_route.hpp"

#include <utility>

#include "platform/base64.hpp"
#include "platform/ip_text.hpp"
#include "platform/log.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/probes/rand_seq.hpp"
#include "testtool/probes/results.hpp"
#include "testtool/probes/sip_invite.hpp"

namespace testtool {
namespace {

// Bounds the one datagram that is read; bytes of a longer one are lost.
constexpr std::size_t receive_buffer_size = 8192;

void run(const AlgProbeSettings& settings, platform::http::ResponseWriter& w) {
    const std::string& host = settings.udp_test_host;
    platform::Result<platform::udp::Socket> dialed = platform::udp::dial(host + ':' + std::to_string(settings.sip_port));
    if (!dialed) {
        respond_dial_failure(w, dialed.error());
        return;
    }
    platform::udp::Socket& socket = *dialed;

    // Known only once the socket is dialed. The INVITE names this address and port, so the message
    // is built after the dial.
    const platform::SocketAddress local = socket.local_address();
    const std::string local_ip = platform::ip_text(local.ip);
    platform::log::line("starting test. localAddr: " + platform::address_text(local));

    const std::string branch = randSeq(14);
    const std::string tag = randSeq(9);
    const std::string call_id = randSeq(20);

    AlgTestResult result;
    result.Payload = sip_invite({.host = host,
                                 .local_ip = local_ip,
                                 .local_port = local.port,
                                 .branch = branch,
                                 .tag = tag,
                                 .call_id = call_id});
    socket.send(result.Payload);

    std::string buffer(receive_buffer_size, '\0');
    // Set after the send, so the whole of reply_wait is left for the reply.
    socket.set_deadline(platform::udp::Clock::now() + settings.reply_wait);
    const platform::udp::Socket::Transfer got = socket.receive(buffer.data(), buffer.size());
    if (got.error) platform::log::line(*got.error);
    // Cut to the bytes received; with a count of 0 ReceivedRaw is empty.
    buffer.resize(got.count);

    platform::base64::Decoded decoded = platform::base64::decode(buffer);
    if (decoded.error_offset) platform::log::line(platform::base64::error_text(*decoded.error_offset));

    // Bytes are taken even when decoding reported an error offset.
    result.Received = std::move(decoded.bytes);
    result.ReceivedRaw = std::move(buffer);
    w.write(to_json(result));
    // The socket closes as the handler returns, after the body has been written.
}

}  // namespace

platform::http::Handler AlgTest(AlgProbeSettings settings) {
    // The handler owns its copy of the settings, which run borrows for the length of one request.
    return [settings = std::move(settings)](platform::http::ResponseWriter& w, platform::http::Request&) {
        run(settings, w);
    };
}

}  // namespace testtool
