// The peer's reader of what comes over TLS after the handshake, in chunks as they come: it
// answers at most once, only a whole SIP request of at most the bound, and stops reading
// once answered or over the bound.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "peer/sip_tls_service.hpp"
#include "platform/sip_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(0, 9000);
    testpeer::SipTlsReader reader(max);
    std::string all;
    int answers = 0;
    while (in.remaining_bytes() > 0) {
        const std::string chunk = in.ConsumeRandomLengthString(5000);
        const bool was_done = reader.done();
        const std::optional<std::string> answer = reader.add(chunk);
        if (was_done) {
            FUZZ_CHECK(!answer);
            continue;
        }
        all += chunk;
        if (!answer) continue;
        ++answers;
        const std::optional<std::size_t> length = platform::sip::message_length(all);
        FUZZ_CHECK(length && *length <= max);
        FUZZ_CHECK(answer->starts_with("SIP/2.0 "));
        FUZZ_CHECK(reader.done());
    }
    FUZZ_CHECK(answers <= 1);
    return 0;
}
