#pragma once
// The rules of the SIP message size test that need no socket: the sizes tried, the credit a
// download needs, the path MTU search and the verdicts.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/sip_size_messages.hpp"

namespace testtool {

// UDP payload sizes tried each way with fragments allowed.
const std::vector<std::size_t>& sip_test_sizes();

// The IP and UDP headers' bytes for the family: 28 for IPv4, 48 for IPv6.
std::size_t ip_udp_overhead(bool v6);

// Credit datagrams of `pass` bytes to send before a download request of `pass` bytes so that
// the peer's credit covers an answer of `size` bytes.
std::size_t credit_datagrams(std::size_t size, std::size_t pass);

// The path MTU search: IP packet sizes of the first round (1200 to 1500 in steps of 50),
// and of the second above the first round's largest that passed (steps of 7, below the
// next step of the first round); none after 1500.
std::vector<std::size_t> mtu_first_round();
std::vector<std::size_t> mtu_second_round(std::size_t passed);
// The largest size in the set, or nullopt when it is empty.
std::optional<std::size_t> largest(const std::set<std::size_t>& passed);

// "ok" when the acknowledgement reports the bytes sent, "changed" when it reports others,
// "lost" without one.
std::string up_verdict(const std::optional<wire::SizeReply>& ack, std::size_t sent_size,
                       const std::string& sent_digest);
// "ok" for an intact answer of the size asked for, "changed" for another, "lost" for none.
std::string down_verdict(const std::optional<wire::SizeReply>& answer, std::size_t asked);

struct SizeVerdicts {
    std::size_t size = 0;
    std::string verdict;  // "ok", "lost" or "changed"
};

// The largest size whose verdict is "ok".
std::optional<std::size_t> largest_ok(const std::vector<SizeVerdicts>& rows);

// Whether IP fragments pass one way: true when a size above `unfragmented` bytes (which
// must have left as fragments) arrived intact, false when none of them did; nullopt when
// nothing at all arrived that way.
std::optional<bool> fragments_pass(const std::vector<SizeVerdicts>& rows, std::size_t unfragmented);

}  // namespace testtool
