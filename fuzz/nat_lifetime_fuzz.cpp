// The NAT lifetime probe's readers: the peer's rules for datagrams from anywhere, and the
// agent's reading of the peer's answers. The peer never answers with more bytes than it was
// sent, answers only the sender, and sends ALIVE only to where a rung's BIND came from, on a
// port from 1024.
#include <map>

#include "fuzz/fuzz_support.hpp"
#include "peer/nat_lifetime_registry.hpp"
#include "platform/query.hpp"
#include "testtool/probes/nat_lifetime_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    if (const auto port = testtool::nat_bound_port(in, "abcdefghABCDEFGH")) FUZZ_CHECK(*port > 0);
    (void)testtool::nat_ask_reply(in, "abcdefghABCDEFGH");
    (void)platform::query::value_is(in, "stream", "1");

    // Each line a datagram; its first byte picks the sender among four addresses and ports.
    testpeer::NatLifetimeRegistry registry{{}};
    std::map<std::string, platform::SocketAddress> binds;  // token -> first BIND's source
    auto now = testpeer::Clock::time_point{};
    for (const std::string& line : fuzz::split(in, '\n')) {
        if (line.empty()) continue;
        const auto pick = static_cast<std::uint8_t>(line[0]);
        const platform::SocketAddress source{platform::IpAddress::v4_of(203, 0, 113, pick % 2),
                                             static_cast<std::uint16_t>(pick % 4 == 3 ? 80 : 40000 + pick % 4)};
        const platform::udp::Datagram d{5070, source, line.substr(1), platform::IpAddress::v4_of(198, 51, 100, 7), {}, {}};
        now += std::chrono::seconds(pick % 8);
        std::size_t answered = 0;  // all the answers to one datagram together
        for (const platform::udp::Outgoing& out : registry.on_datagram(d, now)) {
            answered += out.bytes.size();
            FUZZ_CHECK(answered <= d.bytes.size());
            const bool to_sender = out.to.ip.bytes == source.ip.bytes && out.to.port == source.port;
            if (!to_sender) {
                FUZZ_CHECK(out.bytes.starts_with("NATLIFE ALIVE "));
                FUZZ_CHECK(out.to.port >= 1024);
                FUZZ_CHECK(out.to.ip.bytes == source.ip.bytes);  // the asker's own address
                const auto bound = binds.find(out.bytes.substr(14));
                FUZZ_CHECK(bound != binds.end());
                FUZZ_CHECK(bound->second.port == out.to.port);
            }
            if (out.bytes.starts_with("NATLIFE BOUND ")) {
                const std::string token = out.bytes.substr(14, out.bytes.find(' ', 14) - 14);
                binds.emplace(token, source);
            }
        }
    }
    return 0;
}
