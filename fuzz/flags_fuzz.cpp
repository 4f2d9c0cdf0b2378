// The command line: the agent's two options, the arguments split at NUL bytes (the first
// piece is the program name).
#include "fuzz/fuzz_support.hpp"
#include "platform/flags.hpp"
#include "testtool/build_config.hpp"

using platform::FlagSet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    std::vector<std::string> args = fuzz::split(in, '\0');
    const std::string program = args.front();
    args.erase(args.begin());

    std::string udp_test_host;
    std::string test_server;
    FlagSet flags;
    flags.string_var(&udp_test_host, "udpTestHost", testtool::build_config::udp_test_host,
                     "udp test host");
    flags.string_var(&test_server, "testServer", testtool::build_config::test_server,
                     "http test server");
    const platform::Result<FlagSet::Outcome> result = flags.parse(args);

    if (!result) {
        FUZZ_CHECK(result.error().starts_with("flag provided but not defined: -") ||
                   result.error().starts_with("flag needs an argument: -") ||
                   result.error().starts_with("bad flag syntax: -"));
    } else if (*result == FlagSet::Outcome::run) {
        // A value is its default or a text taken from the arguments.
        FUZZ_CHECK(udp_test_host == testtool::build_config::udp_test_host ||
                   in.find(udp_test_host) != std::string_view::npos);
        FUZZ_CHECK(test_server == testtool::build_config::test_server ||
                   in.find(test_server) != std::string_view::npos);
    }

    // The usage text: the heading, then two lines per option, names in byte order.
    const std::string usage = flags.usage(program);
    const std::string heading = "Usage of " + program + ":\n";
    FUZZ_CHECK(usage.starts_with(heading));
    const std::size_t server = usage.find("\n  -testServer string\n    \thttp test server", heading.size() - 1);
    const std::size_t host = usage.find("\n  -udpTestHost string\n    \tudp test host", heading.size() - 1);
    FUZZ_CHECK(server != std::string::npos && host != std::string::npos && server < host);
    FUZZ_CHECK(usage.ends_with("\n"));
    return 0;
}
