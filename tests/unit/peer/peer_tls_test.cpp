// The peer's TLS side: its identity, the fingerprint answers over UDP and what it answers to
// the message read after the handshake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "peer/sip_tls_service.hpp"
#include "peer/tls_fingerprint_service.hpp"
#include "peer/tls_identity.hpp"
#include "wire/tls_fingerprint_messages.hpp"

namespace {

using testpeer::Clock;

const platform::IpAddress source = platform::IpAddress::v4_of(192, 0, 2, 2);
const platform::IpAddress other = platform::IpAddress::v4_of(192, 0, 2, 3);

// A throwaway self-signed certificate (O=Example, CN=sip.example), its key and fingerprint.
const char* const cert_pem =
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
const char* const key_pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgvO40AArahgOpLOJP\n"
    "YqAISCR+1h71DvIM9G6Kb3RrKiehRANCAARWbgda5RTqxFeFXYWTfkqsHkdxZ7nn\n"
    "bSQ1TTki4WFvU2t2mLG5iOvsTQwdzCft1/F3o7beqea9v6k26dn8Ct69\n"
    "-----END PRIVATE KEY-----\n";
const char* const cert_digest = "f198dc6c096dea148b029395047f614ce5d1ef671c8d2052b540ab2a00a1d56f";

class TempFiles {
public:
    TempFiles() {
        dir_ = std::filesystem::temp_directory_path() /
               ("peer_tls_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
    }
    ~TempFiles() { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }

private:
    std::filesystem::path dir_;
};

TEST(PeerTlsIdentity, MadeAtStartUpEachTimeAnewAsTestpeer) {
    const auto a = testpeer::make_tls_identity();
    const auto b = testpeer::make_tls_identity();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(wire::is_sha256_hex(a->fingerprint)) << a->fingerprint;
    EXPECT_NE(a->fingerprint, b->fingerprint);  // a fresh key and serial each start
    EXPECT_EQ(a->subject, "CN=testpeer");
    EXPECT_NE(a->context, nullptr);
}

TEST(PeerTlsIdentity, FromFilesOrAClearError) {
    TempFiles files;
    const std::string cert = files.write("c.pem", cert_pem);
    const std::string key = files.write("k.pem", key_pem);
    const auto loaded = testpeer::load_tls_identity(cert, key);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->fingerprint, cert_digest);
    EXPECT_EQ(loaded->subject, "CN=sip.example,O=Example");

    const std::string garbled_key = files.write("garbled.pem", [] {
        std::string k = key_pem;
        k[40] = k[40] == 'A' ? 'B' : 'A';
        return k;
    }());
    struct Case {
        std::string cert, key, error;
    };
    const Case cases[] = {
        {cert + ".missing", key, "tls: cannot read " + cert + ".missing"},
        {key, key, "tls: no PEM certificate in " + key},
        {cert, cert, "tls: no PEM private key in " + cert},
    };
    for (const Case& c : cases) {
        const auto got = testpeer::load_tls_identity(c.cert, c.key);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_FALSE(testpeer::load_tls_identity(cert, garbled_key));  // unreadable or not the key
}

TEST(PeerFingerprintService, AnswersWithinItsRatePerSourceAndCountsTheRest) {
    const std::string fp(cert_digest);
    testpeer::FingerprintService service({.per_source = {.per_second = 1, .burst = 2, .max_sources = 10},
                                          .in_all = {.per_second = 100, .burst = 100, .max_sources = 1}},
                                         fp);
    const std::string request = wire::fingerprint_request(
        {.host = "peer", .local = {source, 40000}, .call_id = "c", .tag = "t", .branch = "b"});
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 2; ++i) {
        const auto answer = service.on_datagram(request, source, now);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), request.size());
        EXPECT_EQ(wire::read_fingerprint_answer(*answer), fp);
    }
    EXPECT_FALSE(service.on_datagram(request, source, now));  // the burst is spent
    EXPECT_TRUE(service.on_datagram(request, other, now));    // another source's is not
    EXPECT_TRUE(service.on_datagram(request, source, now + std::chrono::seconds(1)));
    EXPECT_FALSE(service.on_datagram(request.substr(0, 200), other, now));  // too short for the answer
    EXPECT_EQ(testpeer::fingerprint_counts_text(service.counts()),
              "tls fingerprint: answered 4, refused 1, unreadable 1");
}

TEST(PeerSipTlsReply, WholeMessageWithinTheBoundAnsweredWithItsCopy) {
    const std::string message =
        "OPTIONS sip:peer SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.2:40000;branch=z9hG4bKx\r\n"
        "From: <sip:a@peer>;tag=1\r\nTo: <sip:peer>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    const auto answer = testpeer::sip_tls_reply(message + "trailing bytes", 8192);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("SIP/2.0 480 "));
    EXPECT_NE(answer->find("\r\nCall-ID: c\r\n"), std::string::npos);
    EXPECT_FALSE(testpeer::sip_tls_reply(message.substr(0, message.size() - 2), 8192));  // not yet whole
    EXPECT_FALSE(testpeer::sip_tls_reply(message, message.size() - 1));                // over the bound
    EXPECT_FALSE(testpeer::sip_tls_reply("HELLO\r\n\r\n", 8192));                      // not SIP
}

}  // namespace
