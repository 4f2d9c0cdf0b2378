// The SIP ALG variants' readers: the test peer's answer as the agent reads it, the peer's own
// answer to any request, and SIP framing on a stream. The peer's answer read back by the
// agent must give the request without its padding line, cut only when a limit asks for it.
#include "fuzz/fuzz_support.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/sip_message.hpp"
#include "testtool/probes/sip_variant_messages.hpp"
#include "testtool/probes/sip_variant_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    // Outside text as an answer.
    const testtool::VariantCopy read = testtool::read_variant_reply(in);
    FUZZ_CHECK(read.bytes.size() <= in.size());

    // Framing: a whole message is a prefix of the stream, found again in that prefix alone.
    if (const auto length = platform::sip::message_length(in)) {
        FUZZ_CHECK(*length <= in.size());
        FUZZ_CHECK(platform::sip::message_length(in.substr(0, *length)) == length);
    }
    for (const platform::sip::HeaderLine& h : platform::sip::header_lines(in)) {
        FUZZ_CHECK(h.line.data() >= in.data() && h.line.data() + h.line.size() <= in.data() + in.size());
    }

    // Outside text as a request to the peer.
    const auto whole = testpeer::sip_variant_reply(in, 0);
    if (!whole) return 0;
    const testtool::VariantCopy copy = testtool::read_variant_reply(*whole);
    FUZZ_CHECK(copy.error.empty());
    FUZZ_CHECK(!copy.truncated);
    FUZZ_CHECK(copy.bytes == testtool::without_padding(in));

    const auto fitted = testpeer::sip_variant_reply(in, in.size());
    if (fitted) {
        FUZZ_CHECK(fitted->size() <= in.size());
        const testtool::VariantCopy cut = testtool::read_variant_reply(*fitted);
        FUZZ_CHECK(cut.error.empty());
        FUZZ_CHECK(copy.bytes.starts_with(cut.bytes));
        FUZZ_CHECK(cut.truncated || cut.bytes == copy.bytes);
    }
    return 0;
}
