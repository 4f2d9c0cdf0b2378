// The STUN reader and the NAT behaviour probe's reading of answers: whatever decode() takes
// encodes again to a message it reads alike, and an answer counts only with the request's
// transaction id from the expected source.
#include "fuzz/fuzz_support.hpp"
#include "testtool/probes/nat_behavior_messages.hpp"
#include "wire/stun_message.hpp"

namespace stun = testtool::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const std::optional<stun::Message> m = stun::decode(in);
    if (m) {
        FUZZ_CHECK(in.size() >= stun::header_size && in.size() <= stun::max_message);
        stun::Message copy = *m;
        copy.unknown_required.clear();
        const std::string again = stun::encode(copy);
        FUZZ_CHECK(again.size() == stun::encoded_size(copy));
        if (again.size() <= stun::max_message) {
            const std::optional<stun::Message> back = stun::decode(again);
            FUZZ_CHECK(back);
            FUZZ_CHECK(back->type == m->type && back->transaction == m->transaction);
            FUZZ_CHECK(back->xor_mapped.has_value() == m->xor_mapped.has_value());
            FUZZ_CHECK(back->change_request == m->change_request);
            FUZZ_CHECK(back->software == m->software);
        }
    }
    const platform::SocketAddress server{platform::IpAddress::v4_of(198, 51, 100, 2), 3478};
    const platform::SocketAddress elsewhere{platform::IpAddress::v4_of(198, 51, 100, 9), 3478};
    const stun::TransactionId id = m ? m->transaction : stun::TransactionId{};
    const auto answer = testtool::nat_answer(in, server, id, server);
    if (answer) FUZZ_CHECK(m && m->type == stun::binding_success);
    FUZZ_CHECK(!testtool::nat_answer(in, elsewhere, id, server));
    stun::TransactionId other = id;
    other[5] ^= 0x40;
    FUZZ_CHECK(!testtool::nat_answer(in, server, other, server));
    if (testtool::is_hairpin_request(in, id)) FUZZ_CHECK(m && m->type == stun::binding_request);
    return 0;
}
