#pragma once
// The document of /algVariants: one entry per variant, in the order run.
#include <cstdint>
#include <string>
#include <vector>

namespace testtool {

struct AlgVariant {
    std::string Transport;  // "UDP" or "TCP"
    std::string Method;     // "INVITE" or "REGISTER"
    std::string LineEnds;   // "LF" or "CRLF"
    std::int64_t DstPort = 0;
    std::string Sent;       // the message as sent, every byte
    std::string Received;   // the message as the test peer saw it
    std::string Outcome;    // "same", "rewritten" or "no reply"
    std::string Error;      // why the variant could not be run; empty when it could
};

struct AlgVariantsResult {
    std::vector<AlgVariant> Variants;
};

// Compact JSON with the probes' escaping rules: {"Variants":[{...},...]}.
std::string to_json(const AlgVariantsResult& result);

}  // namespace testtool
