/*
 * Writes the variants' findings as JSON: to_json opens the outer object and passes append as the
 * writer of one array element.
 */
#include "testtool/probes/alg_variants_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using platform::json::Object;

void append(std::string& out, const AlgVariant& v) {
    Object o(out);
    o.text("Transport", v.Transport);
    o.text("Method", v.Method);
    o.text("LineEnds", v.LineEnds);
    o.integer("DstPort", v.DstPort);
    o.text("Sent", v.Sent);
    o.text("Received", v.Received);
    o.text("Outcome", v.Outcome);
    o.text("Error", v.Error);
    // For a variant without TLS findings the "Tls" key is left out, not written as null.
    if (!v.Tls) return;
    Object t(o.key("Tls"));
    t.boolean("Reached", v.Tls->Reached);
    t.text("Fingerprint", v.Tls->Fingerprint);
    t.text("Subject", v.Tls->Subject);
    t.text("PeerFingerprint", v.Tls->PeerFingerprint);
    t.boolean("Intercepted", v.Tls->Intercepted);
}

}  // namespace

std::string to_json(const AlgVariantsResult& result) {
    std::string out;
    {
        // The inner scope destroys the Object before out is returned, so the text is finished by
        // then.
        Object o(out);
        o.array("Variants", result.Variants, append);
    }
    return out;
}

}  // namespace testtool
