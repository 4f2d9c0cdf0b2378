#pragma once
// One SIP message over TLS to the test peer and its reply: libcurl sets the connection up
// (connect-only, certificate verification off: the certificate is judged against the
// fingerprint the peer tells over UDP instead) and hands over the certificate it met; the
// message is then built for the connection's local address, sent, and one whole reply read.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_text.hpp"

namespace testtool {

struct TlsExchange {
    bool reached = false;                // the handshake completed
    std::vector<std::string> cert_fields;  // the server certificate's "Name:value" fields
    std::string sent;
    std::optional<std::string> reply;    // what came back, whole or until closed or the time ran out
    std::string error;                   // a failure other than silence
};

using MessageFor = std::function<std::string(const platform::SocketAddress& local)>;

TlsExchange exchange_tls(const platform::SocketAddress& peer, const MessageFor& message,
                         std::chrono::milliseconds time_limit, std::size_t reply_limit);

}  // namespace testtool
