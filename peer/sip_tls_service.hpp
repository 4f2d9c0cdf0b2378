#pragma once
// SIP over TLS on port 5061 for the ALG variants: the peer's own certificate (tls_identity),
// then one message of at most 8 KiB, answered as over TCP (no ALG rewrite: a router cannot
// read inside TLS), and the connection closed. Handshake and message within 5 s and 64 KiB
// read in all; connections shared between sources as on 5060/TCP (ConnectionGate: per source,
// in all, each source's accepts by a rate limit), so handshakes are bounded per source too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer/connection_gate.hpp"
#include "peer/rate_limit.hpp"
#include "peer/tls_identity.hpp"
#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/tcp_stream.hpp"

namespace testpeer {

inline constexpr std::uint16_t sip_tls_port = 5061;

struct SipTlsSettings {
    RateSettings rate;
    std::size_t max_per_source = 4;
    std::size_t max_connections = 128;
    std::chrono::milliseconds time_limit{5000};
    std::size_t max_message = 8192;
    std::size_t max_read = 65536;  // handshake included
};

struct SipTlsCounts {
    std::uint64_t answered = 0;
    std::uint64_t refused = 0;     // over a connection limit or the rate limit
    std::uint64_t incomplete = 0;  // no handshake or no whole message in time or size

    bool operator==(const SipTlsCounts&) const = default;
};

// "sip tls: answered 3, refused 0, incomplete 1".
std::string sip_tls_counts_text(const SipTlsCounts& counts);

// The answer to what came over TLS: the first whole message, within max_message, answered;
// nullopt while it is incomplete or when it is too large or not a request.
std::optional<std::string> sip_tls_reply(std::string_view received, std::size_t max_message);

// The bytes read after the handshake, chunk by chunk, until the first whole message is
// answered or more than max_message bytes came without one.
class SipTlsReader {
public:
    explicit SipTlsReader(std::size_t max_message) : max_(max_message) {}
    // The answer once the message is whole; nullopt while more is needed or when over.
    std::optional<std::string> add(std::string_view chunk);
    // True once reading is to stop: answered, or over the bound.
    bool done() const { return answered_ || received_.size() > max_; }

private:
    std::size_t max_;
    std::string received_;
    bool answered_ = false;
};

class SipTlsService {
public:
    SipTlsService(SipTlsSettings settings, TlsIdentity identity);

    platform::Result<void> listen(const platform::IpAddress& address, std::uint16_t port = sip_tls_port);

    // Accepts on every listener for ever, each connection on a thread of its own, logging
    // the counts every so often when they have changed.
    [[noreturn]] void serve(std::chrono::seconds log_every);

    SipTlsCounts counts() const;
    std::size_t open() const { return gate_.open(); }

private:
    void handle(platform::tcp::Stream stream);
    void accept_loop(platform::tcp::Listener& listener);

    SipTlsSettings settings_;
    TlsIdentity identity_;
    std::vector<platform::tcp::Listener> listeners_;
    mutable std::mutex lock_;
    ConnectionGate gate_;
    SipTlsCounts counts_;
};

}  // namespace testpeer
