// The size test's readers of outside text: the peer's answers as the agent reads them, the
// marker's value, and the peer's acknowledgement and download built for any request. What
// is read writes back to the same; an intact download is exactly as long as it says.
#include "fuzz/fuzz_support.hpp"
#include "wire/sip_size_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    if (const auto field = wire::parse_size_field(in)) {
        FUZZ_CHECK(wire::parse_size_field(wire::size_field_text(*field)) == field);
        FUZZ_CHECK(field->size <= wire::size_test_max);
    }
    if (const auto reply = wire::read_size_reply(in)) {
        FUZZ_CHECK(reply->field.kind == wire::SizeKind::ack || reply->field.kind == wire::SizeKind::answer);
        if (reply->field.kind == wire::SizeKind::answer && reply->intact) FUZZ_CHECK(reply->field.size == in.size());
    }

    // Outside text as a request to the peer: the answers read back as what they say.
    const std::string ack = wire::size_ack(in, 7);
    const auto read_ack = wire::read_size_reply(ack);
    if (in.size() <= wire::size_test_max) {
        FUZZ_CHECK(read_ack.has_value());
        FUZZ_CHECK(read_ack->field.size == in.size());
        FUZZ_CHECK(read_ack->field.digest == wire::size_digest(in));
    }
    for (std::size_t asked : {std::size_t{400}, std::size_t{1472}, size + 400}) {
        const auto answer = wire::size_answer(in, 9, asked);
        if (!answer) continue;
        FUZZ_CHECK(answer->size() == asked);
        const auto read = wire::read_size_reply(*answer);
        FUZZ_CHECK(read.has_value());
        FUZZ_CHECK(read->intact);
        FUZZ_CHECK(read->field.seq == 9);
    }
    return 0;
}
