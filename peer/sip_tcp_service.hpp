#pragma once
// SIP over TCP on port 5060 for the ALG variants: one message of at most 8 KiB per
// connection within 5 s, answered like the UDP variants (without a length limit), then the
// connection is closed. Connections are limited per source address and in all, shared fairly
// between sources (ConnectionGate), and each source's accepts share a rate limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peer/connection_gate.hpp"
#include "peer/datagram_reply.hpp"
#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/tcp_stream.hpp"

namespace testpeer {

struct SipTcpSettings {
    AlgSettings alg;
    bool silent = false;  // read, never answer
    RateSettings rate;
    std::size_t max_per_source = 4;
    std::size_t max_connections = 128;
    std::chrono::milliseconds time_limit{5000};
    std::size_t max_message = 8192;
};

struct SipTcpCounts {
    std::uint64_t answered = 0;
    std::uint64_t refused = 0;     // over a connection limit or the rate limit
    std::uint64_t incomplete = 0;  // no whole message in time or within the size limit

    bool operator==(const SipTcpCounts&) const = default;
};

// "sip tcp: answered 3, refused 0, incomplete 1".
std::string sip_tcp_counts_text(const SipTcpCounts& counts);

// The reply to one whole message from source: the variant reply with the optional ALG
// rewrite, or nullopt.
std::optional<std::string> sip_tcp_reply(std::string_view message,
                                          const platform::SocketAddress& source,
                                          const AlgSettings& alg);

class SipTcpService {
public:
    explicit SipTcpService(SipTcpSettings settings);

    // Listens on port 5060 of the address (port: another, for tests).
    platform::Result<void> listen(const platform::IpAddress& address,
                                  std::uint16_t port = sip_port);

    // Accepts on every listener for ever, each connection on a thread of its own, logging
    // the counts every so often when they have changed.
    [[noreturn]] void serve(std::chrono::seconds log_every);

    SipTcpCounts counts() const;
    std::size_t open() const { return gate_.open(); }

private:
    void handle(platform::tcp::Stream stream);
    void accept_loop(platform::tcp::Listener& listener);

    SipTcpSettings settings_;
    std::vector<platform::tcp::Listener> listeners_;
    ConnectionGate gate_;
    mutable std::mutex lock_;
    SipTcpCounts counts_;
};

}  // namespace testpeer
