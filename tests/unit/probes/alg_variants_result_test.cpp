// The /algVariants document: the TLS variant alone carries the Tls object, after Error.
#include "testtool/probes/alg_variants_result.hpp"

#include <gtest/gtest.h>

namespace {

// The whole text is compared, so a change in key order, in escaping or in which keys are left out
// fails here.
TEST(AlgVariantsResult, TlsObjectOnlyOnTheTlsVariant) {
    testtool::AlgVariantsResult r;
    // Sent, Received and Error stay unset and must still appear as empty strings. Tls stays unset
    // too, but its key must be missing altogether, not null.
    testtool::AlgVariant udp;
    udp.Transport = "UDP";
    udp.Method = "INVITE";
    udp.LineEnds = "CRLF";
    udp.DstPort = 5080;
    udp.Outcome = "no reply";
    testtool::AlgVariant tls;
    tls.Transport = "TLS";
    tls.Method = "OPTIONS";
    tls.LineEnds = "CRLF";
    tls.DstPort = 5061;
    // The quotes exercise the JSON escaping, here and in Subject below.
    tls.Sent = "OPTIONS \"x\"";
    tls.Received = tls.Sent;
    tls.Outcome = "same";
    // Assigning findings is what makes the Tls key appear; the transport text alone is not what
    // this test varies.
    tls.Tls = testtool::TlsFindings{.Reached = true,
                                    .Fingerprint = "aa",
                                    .Subject = "CN=mitm, O=\"Box\"",
                                    .PeerFingerprint = "bb",
                                    .Intercepted = true};
    // The array keeps this order, UDP first.
    r.Variants = {udp, tls};
    EXPECT_EQ(testtool::to_json(r),
              "{\"Variants\":["
              "{\"Transport\":\"UDP\",\"Method\":\"INVITE\",\"LineEnds\":\"CRLF\",\"DstPort\":5080,"
              "\"Sent\":\"\",\"Received\":\"\",\"Outcome\":\"no reply\",\"Error\":\"\"},"
              "{\"Transport\":\"TLS\",\"Method\":\"OPTIONS\",\"LineEnds\":\"CRLF\",\"DstPort\":5061,"
              "\"Sent\":\"OPTIONS \\\"x\\\"\",\"Received\":\"OPTIONS \\\"x\\\"\",\"Outcome\":\"same\","
              "\"Error\":\"\",\"Tls\":{\"Reached\":true,\"Fingerprint\":\"aa\","
              "\"Subject\":\"CN=mitm, O=\\\"Box\\\"\",\"PeerFingerprint\":\"bb\",\"Intercepted\":true}}"
              "]}");
}

}  // namespace
