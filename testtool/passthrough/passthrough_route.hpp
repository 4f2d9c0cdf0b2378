#pragma once
// The pass-through: every request that is not an API route is relayed to the test server
// through the outbound client, and the answer streamed back under the header rules. A request
// that asks for a protocol switch, or that the outbound client cannot carry as it must (a
// head larger than it builds, a body that waits for "100 Continue"), goes on a connection of
// its own; a granted switch turns the relay into a byte tunnel.
#include "platform/http_types.hpp"
#include "platform/url.hpp"

namespace testtool {

class OutboundClient;

// The handler for the catch-all route. Building it makes no connection; the client, which
// must outlive the handler, is first used by the first relay.
platform::http::Handler pass_through(platform::Url upstream, OutboundClient& client);

// Its quick form, for a browser's connection that the client's thread watches between
// requests: relays a request without a body there, or declines it (QuickHandler).
platform::http::QuickHandler pass_through_quick(platform::Url upstream, OutboundClient& client);

}  // namespace testtool
