#pragma once
// The test peer's reply to a SIP ALG variant: a SIP final response that carries, as its
// body, the base64 text of the message as the peer received it (without the padding line).
// A Warning header with "copy truncated" says that the copy was cut short to fit.
#include <string>
#include <string_view>

namespace testtool {

struct VariantCopy {
    std::string bytes;   // the decoded copy, or as much of it as could be decoded
    bool truncated = false;
    std::string error;   // empty when the reply was read whole
};

VariantCopy read_variant_reply(std::string_view reply);

}  // namespace testtool
