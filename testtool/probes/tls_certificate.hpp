#pragma once
// The certificate a TLS server presented, as libcurl's certificate information gives it (one
// "Name:value" text per field, the certificate itself as PEM under "Cert:"), and the verdict
// on it against the fingerprint the test peer told over UDP.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testtool {

struct TlsCertificate {
    std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
    std::string subject;      // "CN=name, O=org"; empty when the TLS library gave none
};

// The server's certificate from its certificate information fields; nullopt without a
// readable "Cert:" PEM block.
std::optional<TlsCertificate> certificate_from_fields(const std::vector<std::string>& fields);

// True when the handshake reached a server whose certificate is not the one the peer told;
// false when the peer told nothing (nothing to compare with) or TLS was not reached.
bool tls_intercepted(bool reached, std::string_view met, const std::optional<std::string>& told);

}  // namespace testtool
