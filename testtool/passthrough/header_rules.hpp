#pragma once
// Header rules of the pass-through: the token rule, hop-by-hop removal, the requested
// protocol, and the header set of an outbound request.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_tokens.hpp"
#include "platform/http_types.hpp"
#include "platform/result.hpp"

namespace testtool {

// Headers that belong to one connection and never cross the relay.
inline constexpr std::array<std::string_view, 9> hop_by_hop_headers = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// The token rule lives with the other HTTP rules of platform/.
using platform::http::any_value_has_token;
using platform::http::has_token;

// The first Upgrade value when a Connection value names "upgrade", else "".
std::string requested_protocol(const platform::http::Headers& headers);
// Every byte in 0x20..0x7E.
bool is_printable_ascii(std::string_view text);

// Removes the headers that Connection values name, then the hop-by-hop headers.
void remove_hop_headers(platform::http::Headers& headers);

// The address part of "IP:port" ("[v6]:port" included); nullopt when it does not split.
std::optional<std::string> client_address(std::string_view remote_addr);
// The X-Forwarded-For value: the earlier values joined by ", ", then the address.
std::string forwarded_for(const platform::http::Headers& headers, std::string_view address);

// The header set of an outbound request made from the browser's headers: the User-Agent
// placeholder, hop headers removed, "Te: trailers" kept when asked, the switch headers and
// X-Forwarded-For. Fails with the error text of an unprintable requested protocol.
platform::Result<platform::http::Headers> outbound_headers(
    const platform::http::Headers& incoming, std::string_view remote_addr);

// True when the media type of a Content-Type value is "text/event-stream".
bool is_event_stream(std::string_view content_type);

}  // namespace testtool
