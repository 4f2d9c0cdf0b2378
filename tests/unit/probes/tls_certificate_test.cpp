// The certificate met over TLS, from libcurl's certificate fields, and the interception verdict.
#include "testtool/probes/tls_certificate.hpp"

#include <gtest/gtest.h>

namespace {

// A self-signed certificate for O=Example, CN=sip.example, and the SHA-256 of its DER
// (openssl x509 -outform der | sha256sum).
const std::string pem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBpTCCAUugAwIBAgIUNt5VWTVVsWBdaV2GLd/V8n47c28wCgYIKoZIzj0EAwIw\n"
    "KDEQMA4GA1UECgwHRXhhbXBsZTEUMBIGA1UEAwwLc2lwLmV4YW1wbGUwHhcNMjcw\n"
    "MTA0MDczNzI1WhcNMzcwMTAxMDczNzI1WjAoMRAwDgYDVQQKDAdFeGFtcGxlMRQw\n"
    "EgYDVQQDDAtzaXAuZXhhbXBsZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABFZu\n"
    "B1rlFOrEV4VdhZN+SqweR3FnuedtJDVNOSLhYW9Ta3aYsbmI6+xNDB3MJ+3X8Xej\n"
    "tt6p5r2/qTbp2fwK3r2jUzBRMB0GA1UdDgQWBBQtxFa6JDFnRSxF1JybYzJ6bBPl\n"
    "QDAfBgNVHSMEGDAWgBQtxFa6JDFnRSxF1JybYzJ6bBPlQDAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0gAMEUCIEJGxidho8wx+q/j7C+rEZsyDQj4uV1fYzWT\n"
    "Ey3+8NXoAiEA53Lfwwtx1PrLwKpy6KpfEKscEjvlZi5OmLDeyXoe0no=\n"
    "-----END CERTIFICATE-----\n";
// Taken over the decoded DER bytes, not the PEM text, so line ends and line lengths in the PEM
// cannot alter it.
const std::string digest = "f198dc6c096dea148b029395047f614ce5d1ef671c8d2052b540ab2a00a1d56f";

TEST(TlsCertificate, FingerprintOfTheDerAndTheSubjectInOneFormForEveryBackend) {
    struct Case {
        const char* subject_field;  // as the TLS backend writes it
        const char* subject;
    };
    // The spaces around '=' and at the ends are dropped, while the space after the comma stays.
    // Without a subject field the certificate is still returned, with an empty subject.
    const Case cases[] = {
        {"Subject:O = Example, CN = sip.example", "O=Example, CN=sip.example"},  // OpenSSL
        {"Subject:O=Example, CN=sip.example", "O=Example, CN=sip.example"},      // Schannel
        {"Subject: CN=sip.example \r\n", "CN=sip.example"},
        {"Issuer:CN=other", ""},  // no subject field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject_field);
        // The fields on either side of the two that matter show that the lookup goes by field name
        // and not by position.
        const std::vector<std::string> fields = {"Version:2", c.subject_field, "Cert:" + pem,
                                                 "Signature Algorithm:ecdsa-with-SHA256"};
        const std::optional<testtool::TlsCertificate> got = testtool::certificate_from_fields(fields);
        // The assertion ends the test here when nothing was read, before the empty optional would
        // be dereferenced.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->fingerprint, digest);
        EXPECT_EQ(got->subject, c.subject);
    }
    // CR LF line ends and no trailing line end read alike.
    std::string crlf;
    // Each LF is widened to CR LF, and the resize below then removes the last pair, so the text
    // ends right at the dashes of the END marker.
    for (char ch : pem) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    crlf.resize(crlf.size() - 2);
    EXPECT_EQ(testtool::certificate_from_fields({"Cert:" + crlf})->fingerprint, digest);
}

TEST(TlsCertificate, NoCertificateWithoutAReadablePemBlock) {
    // 28 and 26 are the lengths of the BEGIN and END lines with their LF. Only the base64 lines
    // are left, so the cases below can put the markers back one at a time.
    const std::string body = pem.substr(28, pem.size() - 28 - 26);
    // Each list lacks one thing a readable certificate needs: the field, its exact name, a marker,
    // the content or valid base64. The result must be empty, not a certificate with an empty
    // fingerprint.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"Subject:CN=x"},
        {"Certificate:" + pem},  // another field's name
        {"Cert:"},
        {"Cert:" + body},                                                       // no markers
        {"Cert:-----BEGIN CERTIFICATE-----\n" + body},                          // no end
        {"Cert:-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},       // empty
        {"Cert:-----BEGIN CERTIFICATE-----\nMII*Bp\n-----END CERTIFICATE-----"},  // not base64
    };
    for (const auto& fields : cases) {
        // An empty list has no first element to print, so the message falls back to an empty text.
        EXPECT_FALSE(testtool::certificate_from_fields(fields)) << (fields.empty() ? "" : fields[0]);
    }
}

TEST(TlsCertificate, InterceptedOnlyWhenReachedAndTheToldFingerprintDiffers) {
    struct Case {
        bool reached;
        const char* met;
        std::optional<std::string> told;
        bool intercepted;
    };
    // Interception needs three things at once: the server was reached, a fingerprint was told, and
    // it differs from the one met. Without a told value the verdict is false, which means not
    // shown rather than disproved. In the fourth row the empty fingerprint differs from "bb", yet
    // the connection was not reached, so that difference does not count.
    const Case cases[] = {
        {true, "aa", std::string("aa"), false},
        {true, "aa", std::string("bb"), true},
        {true, "aa", std::nullopt, false},  // nothing to compare with
        {false, "", std::string("bb"), false},
        {false, "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testtool::tls_intercepted(c.reached, c.met, c.told), c.intercepted)
            << c.reached << " " << c.met << " " << c.told.value_or("-");
    }
}

}  // namespace
