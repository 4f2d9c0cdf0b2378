// Start-up: options, the two option log lines, routes, and serving on 127.0.0.1:8000.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/flags.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/url.hpp"
#include "testtool/alg_test.hpp"
#include "testtool/alg_variants.hpp"
#include "testtool/build_config.hpp"
#include "testtool/cors.hpp"
#include "testtool/media_probe.hpp"
#include "testtool/nat_lifetime_probe.hpp"
#include "testtool/options.hpp"
#include "testtool/passthrough.hpp"
#include "testtool/ping.hpp"
#include "testtool/port_test.hpp"
#include "testtool/version.hpp"

namespace {

constexpr const char* listen_address = "127.0.0.1:8000";

platform::FlagSet& init() {
    static platform::FlagSet flags;
    flags.string_var(&testtool::udpTestHost, "udpTestHost", testtool::build_config::udp_test_host,
                     "udp test host");
    flags.string_var(&testtool::testServer, "testServer", testtool::build_config::test_server,
                     "http test server");
    return flags;
}

}  // namespace

int main(int argc, char** argv) {
    platform::process::start();
    platform::FlagSet& flags = init();

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    platform::random::seed(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

    std::vector<std::string> args = platform::process::command_line(argc, argv);
    const std::string program = args.empty() ? "testtool" : args.front();
    if (!args.empty()) args.erase(args.begin());
    platform::FlagSet::Result parsed = flags.parse(args);
    if (parsed.outcome == platform::FlagSet::Outcome::help) {
        platform::process::write_stderr(flags.usage(program));
        return 0;
    }
    if (parsed.outcome == platform::FlagSet::Outcome::error) {
        platform::process::write_stderr(parsed.message + "\n" + flags.usage(program));
        return 2;
    }

    platform::log::line("udpTestHost: " + testtool::udpTestHost);
    platform::log::line("testServer: " + platform::redact_password(testtool::testServer));

    platform::UrlParseResult upstream = platform::parse_url(testtool::testServer);
    if (!upstream.url) platform::log::fatal(upstream.error);

    platform::http::Router router;
    router.handle("/", testtool::pass_through(std::move(*upstream.url)));
    router.handle("/ping", testtool::cors(testtool::ping));
    router.handle("/algTest", testtool::cors(testtool::AlgTest));
    router.handle("/portTest", testtool::cors(testtool::PortTest));
    router.handle("/algVariants",
                  testtool::cors(testtool::alg_variants({.udp_test_host = testtool::udpTestHost})));
    router.handle("/natLifetime",
                  testtool::cors(testtool::nat_lifetime({.udp_test_host = testtool::udpTestHost})));
    router.handle("/mediaTest",
                  testtool::cors(testtool::media_probe({.udp_test_host = testtool::udpTestHost})));
    router.handle("/version", testtool::cors(testtool::version));

    std::string error = platform::http::listen_and_serve(
        listen_address, [&router](platform::http::ResponseWriter& w, platform::http::Request& r) {
            router.serve(w, r);
        });
    platform::log::fatal(error);
}
