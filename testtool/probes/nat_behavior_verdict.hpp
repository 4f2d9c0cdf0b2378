#pragma once
// The rules of the NAT behaviour probe (RFC 5780 behaviour discovery): what one run's tests
// say about the router's mapping and filtering, and what three runs say together.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"

namespace testtool {

enum class Behaviour { endpoint_independent, address_dependent, address_and_port_dependent, unknown };

// "endpoint-independent", "address-dependent", "address-and-port-dependent", "unknown".
std::string_view behaviour_text(Behaviour b);

bool same_address(const platform::SocketAddress& a, const platform::SocketAddress& b);

// Mapping from the mapped addresses of the tests I (to the server's primary address), II (its
// other IP, primary port) and III (its other IP and port), each nullopt when unanswered or
// not run: the same mapping for II as for I is endpoint-independent; otherwise the same for
// III as for II is address-dependent, a new one address-and-port-dependent.
Behaviour mapping_of(const std::optional<platform::SocketAddress>& test1,
                     const std::optional<platform::SocketAddress>& test2,
                     const std::optional<platform::SocketAddress>& test3);

// Filtering from whether the answers came: test I (plain), II (asked from the other IP and
// port), III (asked from the other port only). II arriving is endpoint-independent, else III
// arriving address-dependent, else address-and-port-dependent; unknown without test I or
// without the server's second address.
Behaviour filtering_of(bool test1, bool test2, bool test3, bool have_other_address);

// What one run found.
struct RunVerdict {
    Behaviour mapping = Behaviour::unknown;
    Behaviour filtering = Behaviour::unknown;
    std::optional<bool> port_preserved;  // nullopt: not measured
    std::optional<bool> hairpinning;

    bool operator==(const RunVerdict&) const = default;
};

// The runs together: each verdict the most restrictive one a run found (unknown only when no
// run found one), port preservation and hairpinning true only when every run that measured
// them found them.
RunVerdict combined(const std::vector<RunVerdict>& runs);

// Whether every run found the same verdicts; false for no runs.
bool stable(const std::vector<RunVerdict>& runs);

}  // namespace testtool
