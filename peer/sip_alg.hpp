#pragma once
// A router's SIP ALG in miniature: the sender's addresses in a SIP message replaced by the
// address the message was seen coming from.
#include <string>
#include <string_view>

#include "platform/ip_text.hpp"

namespace testpeer {

// Rewrites the sent-by of every Via header, the host and port of every Contact URI, and the
// address (with its IP4/IP6 type) of the SDP o= and c= lines; Content-Length follows a body
// that changed length. Compact header names (v, m, l) count too. Line ends (LF or CR LF) and
// everything else stay as they are.
std::string sip_alg_rewrite(std::string_view message, const platform::SocketAddress& seen);

}  // namespace testpeer
