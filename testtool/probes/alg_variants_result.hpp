#pragma once
// The document of /algVariants: one entry per variant, in the order run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testtool {

// What the TLS variant met on the peer's TLS port.
struct TlsFindings {
    bool Reached = false;         // the handshake completed
    std::string Fingerprint;      // SHA-256 of the certificate met; empty when none
    std::string Subject;          // its subject
    std::string PeerFingerprint;  // the one the test peer told over UDP; empty when it told none
    bool Intercepted = false;     // reached a certificate other than the one the peer told
};

struct AlgVariant {
    std::string Transport;  // "UDP", "TCP" or "TLS"
    std::string Method;     // "INVITE", "REGISTER" or "OPTIONS"
    std::string LineEnds;   // "LF" or "CRLF"
    std::int64_t DstPort = 0;
    std::string Sent;       // the message as sent, every byte
    std::string Received;   // the message as the test peer saw it
    std::string Outcome;    // "same", "rewritten" or "no reply"
    std::string Error;      // why the variant could not be run; empty when it could
    std::optional<TlsFindings> Tls;  // the TLS variant's only, written after Error
};

struct AlgVariantsResult {
    std::vector<AlgVariant> Variants;
};

// Compact JSON with the probes' escaping rules: {"Variants":[{...},...]}.
std::string to_json(const AlgVariantsResult& result);

}  // namespace testtool
