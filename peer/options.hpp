#pragma once
// The peer's command line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/load_service.hpp"
#include "peer/responder.hpp"
#include "platform/ip_text.hpp"

#include "platform/result.hpp"

namespace testpeer {

// The STUN service's two addresses (RFC 5780): the first -addr address of the second's family,
// and the second.
struct StunPair {
    platform::IpAddress primary;
    platform::IpAddress secondary;
};

struct Options {
    std::vector<platform::IpAddress> addresses;  // UDP is answered on each
    std::string http_address;                    // the page server's "IP:port"; empty: none
    std::string page_dir;
    ResponderSettings responder;
    std::chrono::seconds log_every{60};
    // The NAT lifetime probe's simulated router: mappings idle this long are forgotten.
    std::optional<std::chrono::seconds> nat_forget;
    std::optional<StunPair> stun;  // -stunAddr2; none: STUN on port 3478 of each address only
    LoadSettings load;  // the call quality test's TCP load service; port 0: none
    std::string tls_cert, tls_key;  // PEM files for port 5061; empty: a certificate made at start-up
};

struct ParsedOptions {
    bool help = false;  // -h or -help: the usage text, nothing else
    Options options;
};

// Parses the arguments after the program name; default_page_dir is the -page default. On an
// error its message, one line without a line break.
platform::Result<ParsedOptions> parse_options(const std::vector<std::string>& args,
                                              const std::string& default_page_dir);

std::string options_usage(std::string_view program, const std::string& default_page_dir);

}  // namespace testpeer
