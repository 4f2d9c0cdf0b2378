// The companion test peer: answers the agent's SIP ALG probe on UDP port 5060 with the base64
// text of the INVITE as it arrived, echoes its port probe on 15000 to 20000, reflects the call
// quality test's media stream on its media port (5004), and serves the test page over HTTP.
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "peer/datagram_reply.hpp"
#include "peer/load_service.hpp"
#include "peer/media_session_board.hpp"
#include "peer/nat_lifetime_registry.hpp"
#include "peer/nat_lifetime_service.hpp"
#include "peer/options.hpp"
#include "peer/page_service.hpp"
#include "peer/responder.hpp"
#include "peer/sip_size_service.hpp"
#include "peer/sip_tcp_service.hpp"
#include "peer/sip_tls_service.hpp"
#include "peer/tls_fingerprint_service.hpp"
#include "peer/tls_identity.hpp"
#include "peer/stun_service.hpp"
#include "peer/udp_service.hpp"
#include "platform/http_server.hpp"
#include "platform/ip_text.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/udp_endpoints.hpp"

namespace {

// Builds the start-up log line from the options, for instance "udp on", the addresses, "port 5060
// answers in base64", the echo ports, and "; silent: 5060" when that port is silenced. Ports 5060
// and 15000 to 20000 are fixed text here while main binds testpeer::service_ports(), so a change
// to those ports has to be made in both places.
std::string describe(const testpeer::Options& o) {
    std::string text = "udp on";
    for (const platform::IpAddress& ip : o.addresses) {
        text += ' ';
        text += platform::ip_text(ip);
    }
    text += ": port 5060 answers in base64";
    // With a rewrite but no address set, the text says that the source address seen stands in for
    // it.
    if (o.responder.alg.rewrite) {
        text += " after an ALG rewrite to ";
        text += o.responder.alg.address ? platform::ip_text(*o.responder.alg.address)
                                        : std::string("the source address seen");
    }
    text += ", ports 15000 to 20000 (every 100) echo";
    if (o.responder.media.port != 0) {
        text += ", port " + std::to_string(o.responder.media.port) + " answers the media test";
    }
    if (!o.responder.silent_ports.empty()) {
        text += "; silent:";
        for (std::uint16_t port : o.responder.silent_ports) {
            text += ' ';
            text += std::to_string(port);
        }
    }
    return text;
}

}  // namespace

// Parses the options, then sets up one service after another: its ports are bound first, and only
// then does its thread start, so a port that cannot be had ends the start-up with a fatal log
// line. The results are dereferenced right after these checks, which therefore count on
// platform::log::fatal not returning. The threads capture main's locals by reference, so those
// objects must live as long as the threads use them.
int main(int argc, char** argv) {
    platform::process::start();
    const std::string program = argc > 0 ? argv[0] : "testpeer";
    // An argc of 0 gives an empty range instead of stepping past the end of argv.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    const platform::Result<testpeer::ParsedOptions> parsed = testpeer::parse_options(args, TESTPEER_PAGE_DIR);
    if (!parsed) {
        platform::process::write_stderr(parsed.error() + "\n" + testpeer::options_usage(program, TESTPEER_PAGE_DIR));
        // Bad options exit with 2 and the error above the usage text; asking for help exits with
        // 0.
        return 2;
    }
    if (parsed->help) {
        platform::process::write_stderr(testpeer::options_usage(program, TESTPEER_PAGE_DIR));
        return 0;
    }
    testpeer::Options options = parsed->options;

    platform::udp::Endpoints endpoints;
    for (const platform::IpAddress& ip : options.addresses) {
        if (auto bound = endpoints.bind(ip, testpeer::service_ports()); !bound) {
            platform::log::fatal(bound.error());
        }
        // Port 0 switches the media service off, so nothing more is bound for this address.
        if (options.responder.media.port == 0) continue;
        if (auto bound = endpoints.bind(ip, {options.responder.media.port}, true); !bound) {
            platform::log::fatal(bound.error());
        }
    }
    // The secret must be in the options before the responder is built from them below, as it is
    // the key for making and checking the session cookies. Being drawn at each start, it makes
    // cookies from an earlier run invalid.
    if (options.responder.media.port != 0) {
        platform::Result<testpeer::MediaSecret> secret = testpeer::random_media_secret();
        if (!secret) platform::log::fatal(secret.error());
        options.responder.media.secret = *secret;
    }
    testpeer::Responder responder(options.responder);
    platform::log::line(describe(options));

    // The SIP ALG variants over TCP and the NAT lifetime probe, each on threads of its own.
    testpeer::SipTcpService sip_tcp({.alg = options.responder.alg,
                                     .silent = options.responder.silent_ports.contains(testpeer::sip_port),
                                     .rate = options.responder.rate});
    // A set of its own, apart from the main endpoints, because the NAT lifetime probe is served by
    // a separate thread.
    platform::udp::Endpoints nat_endpoints;
    for (const platform::IpAddress& ip : options.addresses) {
        if (auto listened = sip_tcp.listen(ip); !listened) platform::log::fatal(listened.error());
        if (auto bound = nat_endpoints.bind(ip, {testpeer::nat_lifetime_port}); !bound) {
            platform::log::fatal(bound.error());
        }
    }
    // Without nat_forget the registry gets no idle limit, and the log line below leaves out the
    // part about forgetting rungs.
    testpeer::NatLifetimeRegistry nat_registry(
        {.rate = options.responder.rate, .forget_after = options.nat_forget});
    platform::log::line(
        "tcp port 5060 and udp port 5080 answer the SIP ALG variants; udp port 5070 serves the "
        "NAT lifetime probe" +
        (options.nat_forget ? ", forgetting rungs idle " + std::to_string(options.nat_forget->count()) + " s"
                            : std::string()));
    // Started only after every address is listening, since serve runs on this thread while main
    // goes on with the other services.
    std::thread tcp([&] { sip_tcp.serve(options.log_every); });

    // SIP over TLS on tcp port 5061; its certificate's fingerprint told on udp port 5060.
    platform::Result<testpeer::TlsIdentity> identity =
        options.tls_cert.empty() ? testpeer::make_tls_identity()
                                 : testpeer::load_tls_identity(options.tls_cert, options.tls_key);
    if (!identity) platform::log::fatal(identity.error());
    // The fingerprint service and the log line must read the identity before std::move hands it to
    // the TLS service below; afterwards its strings can no longer be relied on.
    testpeer::FingerprintService fingerprint({}, identity->fingerprint);
    platform::log::line("tcp port 5061 answers the SIP ALG variants over TLS as " + identity->subject +
                        ", sha256 " + identity->fingerprint);
    testpeer::SipTlsService sip_tls({.rate = options.responder.rate}, std::move(*identity));
    for (const platform::IpAddress& ip : options.addresses) {
        if (auto listened = sip_tls.listen(ip); !listened) platform::log::fatal(listened.error());
    }
    std::thread tls([&] { sip_tls.serve(options.log_every); });
    std::thread nat([&] { testpeer::serve_nat_lifetime(nat_endpoints, nat_registry, options.log_every); });

    // STUN on 3478 of each address; with a second address, on 3478 and 3479 of both.
    platform::udp::Endpoints stun_endpoints;
    for (const platform::IpAddress& ip : options.addresses) {
        // The secondary address is skipped here because it is bound after the loop with both
        // ports; binding it twice would fail on the port already taken. Addresses are compared by
        // their ip_key.
        if (options.stun && platform::ip_key(ip) == platform::ip_key(options.stun->secondary)) continue;
        // Only the primary address gets the second port here. With addresses A (primary), B
        // (secondary) and C, the loop binds 3478 and 3479 on A and 3478 on C, and the step after
        // it binds both on B.
        const bool paired = options.stun && platform::ip_key(ip) == platform::ip_key(options.stun->primary);
        std::vector<std::uint16_t> ports = {testpeer::stun_port};
        if (paired) ports.push_back(testpeer::stun_other_port);
        if (auto bound = stun_endpoints.bind(ip, ports); !bound) platform::log::fatal(bound.error());
    }
    // Done outside the loop so that the secondary address is bound even when it is not among the
    // listening addresses.
    if (options.stun) {
        if (auto bound = stun_endpoints.bind(options.stun->secondary, {testpeer::stun_port, testpeer::stun_other_port});
            !bound) {
            platform::log::fatal(bound.error());
        }
    }
    // Without a second address both optionals stay empty, and the responder is told of no address
    // pair.
    testpeer::StunResponder stun({.primary = options.stun ? std::optional(options.stun->primary) : std::nullopt,
                                  .secondary = options.stun ? std::optional(options.stun->secondary) : std::nullopt,
                                  .rate = options.responder.rate});
    platform::log::line(options.stun ? "udp ports 3478 and 3479 of " + platform::ip_text(options.stun->primary) +
                                           " and " + platform::ip_text(options.stun->secondary) +
                                           " answer STUN (RFC 5780), port 3478 of every address"
                                     : std::string("udp port 3478 answers STUN"));
    std::thread stun_thread([&] { testpeer::serve_stun(stun_endpoints, stun, options.log_every); });

    // The call quality test's load, for sessions the media port's answers show running.
    const testpeer::MediaSettings& media = options.responder.media;
    // The load service takes its session check from the board, so the board is declared first and
    // is destroyed last. Both stay empty when either port is 0: without media answers no session
    // could be shown to run, and each load connection would be refused.
    std::optional<testpeer::MediaSessionBoard> board;
    std::optional<testpeer::LoadService> load;
    if (options.load.port != 0 && media.port != 0) {
        board.emplace(media.session_life, media.idle_end, media.max_sessions);
        load.emplace(options.load, board->check());
        for (const platform::IpAddress& ip : options.addresses) {
            if (auto listened = load->listen(ip); !listened) platform::log::fatal(listened.error());
        }
        // Called after the loop because start accepts on the listeners that exist by then.
        load->start(options.log_every);
        platform::log::line("tcp port " + std::to_string(options.load.port) +
                            " serves the media test's load, " +
                            std::to_string(static_cast<long>(options.load.limits.source_mbps)) +
                            " Mbit/s a source, " +
                            std::to_string(static_cast<long>(options.load.limits.total_mbps)) + " in all");
    }
    // Ties the media service to the load service: the answers sent on the media port tell the
    // board which sessions run, and the load service asks the board. With no board this does
    // nothing.
    const testpeer::AnswerObserver observe = [&](const platform::udp::Datagram& d, std::string_view answer) {
        if (board && d.port == media.port) board->note_answer(answer, d.source, d.received);
    };

    // The SIP message size test and the TLS fingerprint on udp port 5060, silent with the port.
    testpeer::SizeService size_service({});
    // A null size service also withholds the fingerprint service from serve_udp below, so a
    // silenced port 5060 stays silent for both.
    testpeer::SizeService* size =
        options.responder.silent_ports.contains(testpeer::sip_port) ? nullptr : &size_service;
    std::thread udp([&] { testpeer::serve_udp(endpoints, responder, size, options.log_every, observe,
                                                   size != nullptr ? &fingerprint : nullptr); });
    // Without a page to serve, main waits on the udp thread, because returning would end the
    // process and all its services.
    if (options.http_address.empty()) {
        udp.join();
        return 0;
    }
    const platform::Result<platform::http::Listener> listened = platform::http::listen_tcp(options.http_address);
    if (!listened) platform::log::fatal(listened.error());
    platform::log::line("serving the page from " + options.page_dir + " on http://" +
                        options.http_address + "/");
    testpeer::ConnectionGate page_gate(testpeer::page_gate_settings());
    // The page is served on the main thread, and whatever serve_page returns is treated as a fatal
    // error.
    platform::log::fatal(testpeer::serve_page(*listened, options.page_dir, page_gate));
}
