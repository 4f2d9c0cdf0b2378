#include "testtool/passthrough/header_rules.hpp"

#include <vector>

#include "platform/host_port.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace testtool {
namespace {

using platform::http::Headers;
using platform::http::iequals;
using platform::trim;

// The names a Connection value lists: pieces between commas, trimmed of blanks, tabs, CR
// and LF, empty pieces skipped.
void collect_connection_names(std::string_view value, std::vector<std::string>& out) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view name = trim(value.substr(pos, comma - pos), " \t\r\n");
        if (!name.empty()) out.emplace_back(name);
        pos = comma + 1;
    }
}

}  // namespace

std::string requested_protocol(const Headers& headers) {
    if (!any_value_has_token(headers, "Connection", "upgrade")) return {};
    return headers.get("Upgrade");
}

bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

void remove_hop_headers(Headers& headers) {
    std::vector<std::string> named;
    for (const auto& [field, value] : headers.fields()) {
        if (iequals(field, "Connection")) collect_connection_names(value, named);
    }
    for (const auto& name : named) headers.remove(name);
    for (const auto name : hop_by_hop_headers) headers.remove(name);
}

std::optional<std::string> client_address(std::string_view remote_addr) {
    const platform::Result<platform::HostPort> split = platform::split_host_port(remote_addr);
    if (!split) return std::nullopt;
    return std::string(split->host);
}

std::string forwarded_for(const Headers& headers, std::string_view address) {
    std::string joined;
    for (const auto& value : headers.values("X-Forwarded-For")) {
        joined += value;
        joined += ", ";
    }
    joined += address;
    return joined;
}

platform::Result<Headers> outbound_headers(const Headers& incoming,
                                                    std::string_view remote_addr) {
    Headers out = incoming;
    // An empty User-Agent is never sent: the test server then sees none at all.
    if (!out.has("User-Agent")) out.add("User-Agent", "");

    const std::string protocol = requested_protocol(out);
    if (!is_printable_ascii(protocol)) {
        return platform::fail("client tried to switch to invalid protocol " + platform::quote(protocol));
    }
    remove_hop_headers(out);
    if (any_value_has_token(incoming, "Te", "trailers")) out.set("Te", "trailers");
    if (!protocol.empty()) {
        out.set("Connection", "Upgrade");
        out.set("Upgrade", protocol);
    }
    if (auto address = client_address(remote_addr)) {
        out.set("X-Forwarded-For", forwarded_for(out, *address));
    }
    return out;
}

bool is_event_stream(std::string_view content_type) {
    const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
    return iequals(media, "text/event-stream");
}

}  // namespace testtool
