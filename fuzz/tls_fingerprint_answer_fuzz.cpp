// The agent's readers of what the peer (or anything on the way) sends back for the TLS
// variant: the fingerprint answer over UDP and the certificate fields of the TLS library
// (one per line). A fingerprint read is always 64 lower-case hex digits.
#include "fuzz/fuzz_support.hpp"
#include "testtool/probes/tls_certificate.hpp"
#include "wire/tls_fingerprint_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (const std::optional<std::string> fp = wire::read_fingerprint_answer(text)) {
        FUZZ_CHECK(wire::is_sha256_hex(*fp));
    }
    if (const std::optional<testtool::TlsCertificate> c = testtool::certificate_from_fields(fuzz::split(text, '\n'))) {
        FUZZ_CHECK(wire::is_sha256_hex(c->fingerprint));
    }
    return 0;
}
