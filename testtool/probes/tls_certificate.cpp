/*
 * Picks the certificate and subject out of a list of "Name:value" texts, fingerprints the decoded
 * certificate and compares fingerprints. A certificate that cannot be read gives no result at all,
 * while a missing subject merely leaves that member empty.
 */
#include "testtool/probes/tls_certificate.hpp"

#include "platform/base64.hpp"
#include "platform/sha256.hpp"

namespace testtool {
namespace {

constexpr std::string_view pem_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view pem_end = "-----END CERTIFICATE-----";

// The result is a view into the strings of fields, so it must not outlive them. The first match
// wins, and the colon must follow the name directly: "Subject" does not match "Subject Alternative
// Name:x".
std::optional<std::string_view> field(const std::vector<std::string>& fields, std::string_view name) {
    for (const std::string& f : fields) {
        const std::string_view text = f;
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == ':') {
            return text.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// "CN = name, O = org" (OpenSSL's one-line form) as "CN=name, O=org" (the other backends').
std::string without_blanks_around_equals(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looks at the neighbours in the input, not in out, so of two blanks before an equals sign
        // only the nearer one goes.
        if (text[i] == ' ' && ((i + 1 < text.size() && text[i + 1] == '=') || (i > 0 && text[i - 1] == '='))) {
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<TlsCertificate> certificate_from_fields(const std::vector<std::string>& fields) {
    const std::optional<std::string_view> pem = field(fields, "Cert");
    if (!pem) return std::nullopt;
    const std::size_t begin = pem->find(pem_begin);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t body = begin + pem_begin.size();
    const std::size_t end = pem->find(pem_end, body);
    if (end == std::string_view::npos) return std::nullopt;
    const platform::base64::Decoded der = platform::base64::decode(pem->substr(body, end - body));
    // Empty bytes are refused as well, since hashing them would still give a well-formed
    // fingerprint.
    if (der.error_offset || der.bytes.empty()) return std::nullopt;
    TlsCertificate c;
    c.fingerprint = platform::hex_prefix(platform::sha256(der.bytes), 32);
    if (const std::optional<std::string_view> subject = field(fields, "Subject")) {
        c.subject = without_blanks_around_equals(trimmed(*subject));
    }
    return c;
}

// The fingerprints are compared as text, so told must be lower-case hex like the one computed
// above; a difference in letter case alone would count as another certificate.
bool tls_intercepted(bool reached, std::string_view met, const std::optional<std::string>& told) {
    return reached && told.has_value() && met != *told;
}

}  // namespace testtool
