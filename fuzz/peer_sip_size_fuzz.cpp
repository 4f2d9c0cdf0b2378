// The test peer's size service against any datagrams from a few sources over time: no
// source ever gets more bytes than it sent, no answer is over the largest size, and
// don't-fragment is set only on a download that asked for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "fuzz/fuzz_support.hpp"
#include "peer/sip_size_service.hpp"
#include "wire/sip_size_messages.hpp"

// Keeps its own tally of bytes in and out for each sender and holds every answer against it, so
// the limit is checked without relying on the service's own bookkeeping. Silence is accepted for
// any datagram; only answers are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    testpeer::SizeServiceSettings settings;
    settings.per_source.burst = in.ConsumeIntegralInRange<int>(1, 300);
    settings.credit_limit = in.ConsumeIntegralInRange<std::size_t>(0, 20000);
    // Six senders (0 to 5) take turns at a service set to at most four sources, so an input can go
    // over that limit, and the byte rule has to hold then too.
    settings.max_sources = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    testpeer::SizeService service(settings);
    testpeer::Clock::time_point now = testpeer::Clock::now();
    std::map<int, std::size_t> received;
    std::map<int, std::size_t> sent;

    while (in.remaining_bytes() > 0) {
        const int who = in.ConsumeIntegralInRange<int>(0, 5);
        const platform::SocketAddress source{
            platform::IpAddress::v4_of(192, 0, 2, static_cast<std::uint8_t>(who)), 40000};
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 7000));
        std::string datagram;
        if (in.ConsumeBool()) {
            // A well-formed request, sometimes with one byte changed.
            const auto kind = in.PickValueInArray({wire::SizeKind::up, wire::SizeKind::credit,
                                                   wire::SizeKind::down, wire::SizeKind::ack});
            wire::SizeField field = wire::size_field(kind, in.ConsumeIntegral<std::uint32_t>(),
                                                     in.ConsumeIntegralInRange<std::size_t>(0, 9000),
                                                     in.ConsumeBool());
            if (kind == wire::SizeKind::ack) field.digest = "0123456789abcdef";
            datagram = wire::size_request({.host = "peer",
                                           .local = source,
                                           .call_id = "c",
                                           .tag = "t",
                                           .branch = "b",
                                           .field = field,
                                           .total = in.ConsumeIntegralInRange<std::size_t>(0, 8200)});
            // The test for an empty datagram matters because size() - 1 would wrap to the largest
            // size_t and the index would fall outside the string.
            if (in.ConsumeBool() && !datagram.empty()) {
                datagram[in.ConsumeIntegralInRange<std::size_t>(0, datagram.size() - 1)] =
                    static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            }
        } else {
            datagram = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 9000));
        }
        // Counted before the service is called, since a datagram's own bytes may pay for its
        // answer: a first datagram of 500 bytes allows up to 500 bytes back.
        received[who] += datagram.size();
        const std::optional<wire::SizeField> asked = wire::size_field_of(datagram);
        const std::optional<testpeer::SizeAnswer> answer = service.on_datagram(datagram, source, now);
        if (!answer) continue;
        sent[who] += answer->bytes.size();
        // The sums cover the whole input and are not reset as time passes. A download may thus be
        // longer than its own request: with nothing answered yet, 3000 bytes sent earlier and a
        // request of 400 allow 3400.
        FUZZ_CHECK(sent[who] <= received[who]);
        FUZZ_CHECK(answer->bytes.size() <= wire::size_test_max);
        // Has to come before the checks below, which read through asked.
        FUZZ_CHECK(asked.has_value());
        FUZZ_CHECK(!answer->dont_fragment || (asked->kind == wire::SizeKind::down && asked->dont_fragment));
        const std::optional<wire::SizeReply> read = wire::read_size_reply(answer->bytes);
        FUZZ_CHECK(read.has_value());
        FUZZ_CHECK(read->field.seq == asked->seq);
        // A download must have exactly the size asked for; a shorter one fails here, while no
        // answer at all passes.
        if (asked->kind == wire::SizeKind::down) {
            FUZZ_CHECK(answer->bytes.size() == asked->size);
            FUZZ_CHECK(read->intact);
        }
    }
    return 0;
}
