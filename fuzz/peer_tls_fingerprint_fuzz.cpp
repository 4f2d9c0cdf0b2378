// The peer's fingerprint answers against any datagrams from a few sources over time: an
// answer is never longer than its request, always carries the peer's own fingerprint, and a
// source gets no more answers than its burst and rate allow.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "peer/tls_fingerprint_service.hpp"
#include "wire/tls_fingerprint_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string fp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    testpeer::FingerprintSettings settings;
    settings.per_source = {.per_second = 1, .burst = 3, .max_sources = 4};
    testpeer::FingerprintService service(settings, fp);
    testpeer::Clock::time_point now = testpeer::Clock::now();
    const testpeer::Clock::time_point start = now;
    std::size_t answered = 0;
    while (in.remaining_bytes() > 0) {
        const int who = in.ConsumeIntegralInRange<int>(0, 5);
        const platform::IpAddress source = platform::IpAddress::v4_of(192, 0, 2, static_cast<std::uint8_t>(who));
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 700));
        std::string datagram;
        if (in.ConsumeBool()) {
            const std::string host = in.ConsumeRandomLengthString(400);
            datagram = wire::fingerprint_request(
                {.host = host, .local = {source, 40000}, .call_id = "c", .tag = "t", .branch = "b"});
            if (!datagram.empty() && in.ConsumeBool()) {
                datagram[in.ConsumeIntegralInRange<std::size_t>(0, datagram.size() - 1)] =
                    static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            }
        } else {
            datagram = in.ConsumeRandomLengthString(3000);
        }
        const std::optional<std::string> answer = service.on_datagram(datagram, source, now);
        if (!answer) continue;
        ++answered;
        FUZZ_CHECK(answer->size() <= datagram.size());
        FUZZ_CHECK(wire::read_fingerprint_answer(*answer) == fp);
    }
    // Six sources, each its burst and one a second at most.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    FUZZ_CHECK(answered <= 6 * (3 + static_cast<std::size_t>(seconds) + 1));
    return 0;
}
