/*
 * Turns the test peer's SIP response into the decoded copy of the message, going from the status
 * line to the body offset, the Warning headers and the base64. A failed decode sets the error text
 * but still hands over the bytes it yielded.
 */
#include "testtool/probes/sip_variant_reply.hpp"

#include "platform/base64.hpp"
#include "platform/sip_message.hpp"

namespace testtool {

VariantCopy read_variant_reply(std::string_view reply) {
    VariantCopy copy;
    if (reply.substr(0, 8) != "SIP/2.0 ") {
        copy.error = "the test peer's answer is not a SIP response";
        return copy;
    }
    const auto body = platform::sip::body_offset(reply);
    if (!body) {
        copy.error = "the test peer's answer has no body";
        return copy;
    }
    for (const platform::sip::HeaderLine& h : platform::sip::header_lines(reply)) {
        if (platform::sip::header_is(h, "Warning") &&
            h.value.find("copy truncated") != std::string_view::npos) {
            copy.truncated = true;
        }
    }
    platform::base64::Decoded decoded = platform::base64::decode(reply.substr(*body));
    copy.bytes = std::move(decoded.bytes);
    if (decoded.error_offset) {
        // Adding *body turns an offset within the body into one within the whole reply: 5 in a
        // body starting at 300 becomes 305.
        copy.error = "the test peer's copy: " +
                     platform::base64::error_text(*body + *decoded.error_offset);
    }
    return copy;
}

}  // namespace testtool
