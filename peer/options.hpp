#pragma once
// The peer's command line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/responder.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct Options {
    std::vector<platform::IpAddress> addresses;  // UDP is answered on each
    std::string http_address;                    // the page server's "IP:port"; empty: none
    std::string page_dir;
    ResponderSettings responder;
    std::chrono::seconds log_every{60};
    // The NAT lifetime probe's simulated router: mappings idle this long are forgotten.
    std::optional<std::chrono::seconds> nat_forget;
};

struct ParsedOptions {
    enum class Outcome { ok, help, error } outcome = Outcome::ok;
    Options options;
    std::string message;  // for Outcome::error, one line without a line break
};

// Parses the arguments after the program name; default_page_dir is the -page default.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::string& default_page_dir);

std::string options_usage(std::string_view program, const std::string& default_page_dir);

}  // namespace testpeer
