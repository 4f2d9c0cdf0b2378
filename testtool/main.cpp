// Start-up: options, the two option log lines, routes, and serving on 127.0.0.1:8000.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/flags.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/url.hpp"
#include "testtool/probes/alg_test_route.hpp"
#include "testtool/probes/alg_variants_route.hpp"
#include "testtool/probes/sip_size_test_route.hpp"
#include "testtool/build_config.hpp"
#include "testtool/api/cors.hpp"
#include "testtool/api/net_info_route.hpp"
#include "testtool/media/media_test_route.hpp"
#include "testtool/probes/nat_behavior_route.hpp"
#include "testtool/probes/nat_lifetime_route.hpp"
#include "testtool/options.hpp"
#include "testtool/outbound/outbound_client.hpp"
#include "testtool/passthrough/passthrough_route.hpp"
#include "testtool/api/ping_route.hpp"
#include "testtool/probes/port_range_route.hpp"
#include "testtool/probes/port_test_route.hpp"
#include "testtool/api/version_route.hpp"

namespace {

// A loopback address, so only programs on the same machine can connect.
constexpr const char* listen_address = "127.0.0.1:8000";

// Declares the options; the parser writes their values into options.
void init(platform::FlagSet& flags, testtool::Options& options) {
    // The flag set holds pointers into options, so options has to stay in place until parse() has
    // run.
    flags.string_var(&options.udpTestHost, "udpTestHost", testtool::build_config::udp_test_host,
                     "udp test host");
    flags.string_var(&options.testServer, "testServer", testtool::build_config::test_server,
                     "http test server");
}

}  // namespace

// Nothing may read options before the command line is parsed. A bad command line ends with status
// 2 and a request for help with 0; otherwise main stays in listen_and_serve for as long as it
// serves.
int main(int argc, char** argv) {
    platform::process::start();
    platform::FlagSet flags;
    testtool::Options options;
    init(flags, options);

    // The start time in nanoseconds makes the random sequence differ from one start to the next.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    platform::random::seed(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

    // The first argument is the program's name: it is kept for the usage text and taken off, so
    // that the parser sees only what follows it. An empty command line falls back to "testtool".
    std::vector<std::string> args = platform::process::command_line(argc, argv);
    const std::string program = args.empty() ? "testtool" : args.front();
    if (!args.empty()) args.erase(args.begin());
    const platform::Result<platform::FlagSet::Outcome> parsed = flags.parse(args);
    if (!parsed) {
        platform::process::write_stderr(parsed.error() + "\n" + flags.usage(program));
        return 2;
    }
    // Reading *parsed is valid only after the error check above.
    if (*parsed == platform::FlagSet::Outcome::help) {
        platform::process::write_stderr(flags.usage(program));
        return 0;
    }

    platform::log::line("udpTestHost: " + options.udpTestHost);
    // The URL may carry a password, so the log gets the redacted form while options keeps the full
    // one.
    platform::log::line("testServer: " + platform::redact_password(options.testServer));

    // Parsed once before serving, so a malformed testServer shows at start-up and not at the first
    // request. The routes below dereference upstream, which relies on fatal() not returning.
    platform::Result<platform::Url> upstream = platform::parse_url(options.testServer);
    if (!upstream) platform::log::fatal(upstream.error());

    // The API routes' origin policy falls back to the testServer value as given.
    const auto api = [&options](platform::http::Handler handler) {
        // Reads testServer when a route is wrapped, which is after parsing.
        return testtool::cors(std::move(handler), options.testServer);
    };
    const std::string& peer_host = options.udpTestHost;

    platform::http::Router router;
    // The pass-through's client, with the proxy rules of the environment; it lives as long as
    // the process serves.
    testtool::OutboundClient outbound(testtool::outbound_settings(platform::env::lookup));
    // The pass-through is registered without the api wrapper, so the origin policy of the other
    // routes isn't applied to it here. Both of its handlers share one upstream and one client.
    router.handle("/", testtool::pass_through(*upstream, outbound),
                  testtool::pass_through_quick(*upstream, outbound));
    // /ping is answered on the server's event loops, without waking its connection's thread.
    const platform::http::Handler ping = api(testtool::ping);
    // The quick form is built from the wrapped handler, so the origin policy holds on both ways of
    // answering.
    router.handle("/ping", ping, platform::http::answers_at_once(ping));
    router.handle("/algTest", api(testtool::AlgTest({.udp_test_host = peer_host})));
    router.handle("/portTest", api(testtool::PortTest({.udp_test_host = peer_host})));
    router.handle("/portRange", api(testtool::port_range({.udp_test_host = peer_host})));
    router.handle("/algVariants", api(testtool::alg_variants({.udp_test_host = peer_host})));
    router.handle("/sipSizeTest", api(testtool::sip_size_test({.udp_test_host = peer_host})));
    router.handle("/natLifetime", api(testtool::nat_lifetime({.udp_test_host = peer_host})));
    router.handle("/natBehavior", api(testtool::nat_behavior({.udp_test_host = peer_host})));
    router.handle("/mediaTest", api(testtool::media_test({.udp_test_host = peer_host})));
    router.handle("/version", api(testtool::version));
    router.handle("/netInfo", api(testtool::net_info({.udp_test_host = peer_host})));

    // Both callbacks refer to the router on main's stack, which is valid because main waits here.
    // The second passes serve_quick's result back to the server.
    std::string error = platform::http::listen_and_serve(
        listen_address,
        [&router](platform::http::ResponseWriter& w, platform::http::Request& r) { router.serve(w, r); },
        [&router](platform::http::ResponseWriter& w, platform::http::Request& r) {
            return router.serve_quick(w, r);
        });
    // Reached only once serving has ended, with the error that ended it.
    platform::log::fatal(error);
}
