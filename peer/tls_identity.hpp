#pragma once
// The peer's TLS identity for SIP over TLS on port 5061: a self-signed certificate made at
// start-up (an EC P-256 key from OpenSSL's random source, which the system seeds) or one read
// from PEM files, its SHA-256 fingerprint (which the peer also tells over UDP, so that the
// agent can tell its own certificate from a middlebox's) and a server context presenting it.
#include <memory>
#include <string>

#include "platform/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace testpeer {

struct TlsIdentity {
    std::shared_ptr<SSL_CTX> context;
    std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lower-case hex digits
    std::string subject;      // RFC 2253, e.g. "CN=testpeer"
};

platform::Result<TlsIdentity> make_tls_identity();
platform::Result<TlsIdentity> load_tls_identity(const std::string& cert_file, const std::string& key_file);

}  // namespace testpeer
