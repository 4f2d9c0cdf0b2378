/*
 * Produces a server TLS context together with the fingerprint and subject of the certificate it
 * presents. The certificate and key come either from two PEM files or from a freshly made
 * self-signed pair. Both paths hold them in owning pointers, so an early error return frees them,
 * and both end in identity_of, which checks that they match and derives the texts from the
 * certificate itself.
 */
#include "peer/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/sha256.hpp"

namespace testpeer {
namespace {

std::string subject_text(X509* cert) {
    char buffer[256] = {};
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return {};
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    // One byte is held back, so at most 255 bytes of the subject are returned and a longer one is
    // cut.
    const int n = BIO_read(out, buffer, sizeof buffer - 1);
    BIO_free(out);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The context presenting the certificate with the key, and the certificate's fingerprint.
platform::Result<TlsIdentity> identity_of(X509* cert, EVP_PKEY* key) {
    // The context takes its own references to the certificate and key, so the callers may free
    // theirs once this returns.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context || SSL_CTX_use_certificate(context.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        return platform::fail("tls: the key does not fit the certificate");
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    unsigned char* der = nullptr;
    // Given a null output pointer, OpenSSL allocates the buffer and hands it over; it has to be
    // released with OPENSSL_free once copied.
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return platform::fail("tls: cannot encode the certificate");
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return TlsIdentity{context, platform::hex_prefix(platform::sha256(bytes), 32), subject_text(cert)};
}

}  // namespace

platform::Result<TlsIdentity> load_tls_identity(const std::string& cert_file, const std::string& key_file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_in(BIO_new_file(cert_file.c_str(), "r"), BIO_free);
    if (!cert_in) return platform::fail("tls: cannot read " + cert_file);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return platform::fail("tls: no PEM certificate in " + cert_file);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_in(BIO_new_file(key_file.c_str(), "r"), BIO_free);
    if (!key_in) return platform::fail("tls: cannot read " + key_file);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return platform::fail("tls: no PEM private key in " + key_file);
    return identity_of(cert.get(), key.get());
}

platform::Result<TlsIdentity> make_tls_identity() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return platform::fail("tls: cannot make a key");
    // Versions are numbered from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return platform::fail("tls: no random source");
    // Clearing the top bit keeps the serial's DER form within 16 bytes: a leading 0xff becomes
    // 0x7f, where it would have needed an extra zero byte to stay positive.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour back lets a client whose clock runs somewhat slow accept the certificate;
    // it ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("testpeer"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // The signature covers the fields set above, so signing has to come last; a later change to
    // them would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return platform::fail("tls: cannot sign the certificate");

    return identity_of(cert.get(), key.get());
}

}  // namespace testpeer
