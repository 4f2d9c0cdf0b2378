// The fingerprint question over UDP and its answer, both sides.
#include "wire/tls_fingerprint_messages.hpp"

#include <gtest/gtest.h>

namespace {

// Takes the fingerprint question through both sides: a request is built, the peer's function
// answers it with this 64-digit value, and the agent's function reads the value back. The requests
// and answers that must be refused are made by editing good ones as text, so each edit depends on
// the header names and on their order in the message. Refusals come back as empty optionals. The
// answer is measured against the request that caused it, since it must not be the longer of the
// two.
const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Only the local address and the host vary. The parsed address is dereferenced unchecked, so
// callers must pass a valid literal.
std::string request_from(const char* local, const char* host = "peer.example") {
    return wire::fingerprint_request({.host = host,
                                      .local = {*platform::parse_ip(local), 40123},
                                      .call_id = "c4ll1d0123456789abcd",
                                      .tag = "t4g012345",
                                      .branch = "br4nch01234567"});
}

TEST(TlsFingerprintMessages, PaddedRequestGetsAnAnswerNoLongerThanItThatReadsBack) {
    // The second address is far longer in text than the first, yet both requests must have the
    // same size, so the padding has to absorb the difference.
    for (const char* local : {"192.0.2.2", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        SCOPED_TRACE(local);
        const std::string request = request_from(local);
        EXPECT_EQ(request.size(), wire::fingerprint_request_size);
        EXPECT_TRUE(wire::is_fingerprint_request(request));
        EXPECT_NE(request.find("\r\nX-Padding: xxx"), std::string::npos);
        EXPECT_TRUE(request.ends_with("\r\nContent-Length: 0\r\n\r\n"));
        const std::optional<std::string> answer = wire::fingerprint_answer(request, fp);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), request.size());
        EXPECT_TRUE(answer->starts_with("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP "));
        EXPECT_NE(answer->find("\r\nCall-ID: c4ll1d0123456789abcd\r\nCSeq: 1 OPTIONS\r\n"), std::string::npos);
        EXPECT_EQ(wire::read_fingerprint_answer(*answer), fp);
    }
}

TEST(TlsFingerprintMessages, PeerAnswersOnlyAskingRequestsThatLeaveRoomForTheAnswer) {
    const std::string request = request_from("192.0.2.2");
    std::string unpadded = request;
    // Cuts from the padding header up to the next one, which removes the whole line with its line
    // break and leaves a well-formed request.
    unpadded.erase(unpadded.find("X-Padding"), unpadded.find("Content-Length") - unpadded.find("X-Padding"));
    std::string huge = request;
    // The added value alone is as long as the upper bound, so the request is over it whatever else
    // it holds.
    huge.insert(huge.find("Content-Length"), "X-More: " + std::string(wire::fingerprint_request_max, 'y') + "\r\n");
    std::string other = request;
    other.replace(other.find(": ask"), 5, ": tell");
    // The INVITE case drops the seven letters of OPTIONS and keeps the rest, so only the method
    // differs from a request that is answered.
    const std::string cases[] = {
        unpadded,                                // the answer would be longer
        huge,                                    // over the bound
        other,                                   // does not ask
        "INVITE" + request.substr(7),            // not an OPTIONS
        "OPTIONS sip:x SIP/2.0\r\n\r\n",         // no header at all
        "",
    };
    for (const std::string& c : cases) {
        EXPECT_FALSE(wire::fingerprint_answer(c, fp)) << c.substr(0, 40);
    }
    // The changed word already stops it from counting as a fingerprint request, before the size of
    // an answer matters.
    EXPECT_FALSE(wire::is_fingerprint_request(other));
    // A very long host makes the request longer, never the answer longer than it.
    const std::string long_host(300, 'h');
    const std::string long_request = request_from("192.0.2.2", long_host.c_str());
    const std::optional<std::string> answer = wire::fingerprint_answer(long_request, fp);
    ASSERT_TRUE(answer);
    // The bound is the length of this request, not the usual fixed size, because a request with a
    // long host may outgrow that size.
    EXPECT_LE(answer->size(), long_request.size());
}

TEST(TlsFingerprintMessages, AgentReadsOnlyAWellFormedFingerprint) {
    const std::string good = *wire::fingerprint_answer(request_from("192.0.2.2"), fp);
    auto with_value = [&](const std::string& value) {
        std::string a = good;
        const std::size_t at = a.find("sha256=");
        // Replaces the seven characters of the prefix and the 64 digits together, so each case
        // supplies its own prefix.
        a.replace(at, 7 + 64, value);
        return a;
    };
    // The sha1 case has 5 + 64 + 2 = 71 characters, as many as a good value with its 7 + 64, so a
    // length check would let it through and the digest's name has to be compared. In the 480 case
    // the first 14 characters, the whole status line, are replaced, and the fingerprint header
    // stays in place.
    const std::string cases[] = {
        with_value("sha256=" + fp.substr(1)),                         // 63 digits
        with_value("sha256=" + fp + "0"),                             // 65
        with_value("sha256=0123456789ABCDEF" + fp.substr(16)),        // upper case
        with_value("sha1=" + fp + "zz"),                              // another digest
        with_value("sha256=g" + fp.substr(1)),                        // not hex
        "SIP/2.0 480 Temporarily Unavailable" + good.substr(14),      // not 200
        "OPTIONS sip:x SIP/2.0\r\nX-Tls-Fingerprint: sha256=" + fp + "\r\n\r\n",  // a request
        good.substr(0, good.find("X-Tls")),                           // no header
        "",
    };
    for (const std::string& c : cases) {
        EXPECT_FALSE(wire::read_fingerprint_answer(c)) << c;
    }
    // The header's name in another letter case is the same header.
    std::string lower = good;
    // Seventeen is the length of the header's name; the value after it is unchanged.
    lower.replace(lower.find("X-Tls-Fingerprint"), 17, "x-tls-fingerprint");
    EXPECT_EQ(wire::read_fingerprint_answer(lower), fp);
}

}  // namespace
