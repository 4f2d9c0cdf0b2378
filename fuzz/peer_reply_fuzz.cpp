// The peer's reply to any datagram on its UDP ports, with and without the simulated ALG: on
// 5060 never longer than the base64 of what arrived, elsewhere never longer than it.
#include "fuzz/fuzz_support.hpp"
#include "peer/datagram_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    if (in.empty()) return 0;
    // The first byte picks the port, the ALG and the address it writes.
    const auto pick = static_cast<std::uint8_t>(in[0]);
    const std::string_view datagram = in.substr(1);
    const std::uint16_t ports[] = {5060, 5080, 15000, 5061};
    const std::uint16_t port = ports[pick % 4];
    testpeer::AlgSettings alg;
    alg.rewrite = (pick & 4) != 0;
    if (pick & 8) alg.address = platform::parse_ip("2001:db8:ffff:ffff:ffff:ffff:ffff:fffe");
    const platform::SocketAddress source{platform::IpAddress::v4_of(192, 0, 2, 1), 40000};
    const testpeer::DatagramReply reply = testpeer::decide_reply(port, datagram, source, alg);
    if (!reply.bytes) return 0;
    if (port == 5060 && reply.bytes->rfind("SIP/2.0 ", 0) != 0) {
        FUZZ_CHECK(reply.bytes->size() <= testpeer::base64_bound(datagram.size()));
    } else {
        FUZZ_CHECK(reply.bytes->size() <= datagram.size());
    }
    return 0;
}
