/*
 * Turns the probe's raw findings into verdicts: mapping_of and filtering_of judge one run,
 * combined and stable judge the runs together. The functions keep no state, and whatever was not
 * measured stays unknown or empty and is not counted as a no.
 */
#include "testtool/probes/nat_behavior_verdict.hpp"

#include <algorithm>

namespace testtool {
namespace {

// Higher is more restrictive; unknown lowest, so that any finding wins over it.
int rank(Behaviour b) {
    switch (b) {
        case Behaviour::unknown: return 0;
        case Behaviour::endpoint_independent: return 1;
        case Behaviour::address_dependent: return 2;
        case Behaviour::address_and_port_dependent: return 3;
    }
    return 0;
}

// Ands the field over the runs that have a value: true, empty, false gives false; true, empty
// gives true; no value at all gives an empty result.
std::optional<bool> all_of_measured(const std::vector<RunVerdict>& runs,
                                    std::optional<bool> RunVerdict::*field) {
    std::optional<bool> out;
    for (const RunVerdict& r : runs) {
        if (!(r.*field)) continue;
        out = out.value_or(true) && *(r.*field);
    }
    return out;
}

}  // namespace

std::string_view behaviour_text(Behaviour b) {
    switch (b) {
        case Behaviour::endpoint_independent: return "endpoint-independent";
        case Behaviour::address_dependent: return "address-dependent";
        case Behaviour::address_and_port_dependent: return "address-and-port-dependent";
        case Behaviour::unknown: return "unknown";
    }
    return "unknown";
}

bool same_address(const platform::SocketAddress& a, const platform::SocketAddress& b) {
    return a.port == b.port && platform::ip_key(a.ip) == platform::ip_key(b.ip);
}

Behaviour mapping_of(const std::optional<platform::SocketAddress>& test1,
                     const std::optional<platform::SocketAddress>& test2,
                     const std::optional<platform::SocketAddress>& test3) {
    if (!test1 || !test2) return Behaviour::unknown;
    if (same_address(*test1, *test2)) return Behaviour::endpoint_independent;
    // Test III matters just when II got a new mapping. Mapped ports 40001, 40002, 40002 mean
    // address-dependent; 40001, 40002, 40003 mean address-and-port-dependent.
    if (!test3) return Behaviour::unknown;
    return same_address(*test2, *test3) ? Behaviour::address_dependent
                                        : Behaviour::address_and_port_dependent;
}

Behaviour filtering_of(bool test1, bool test2, bool test3, bool have_other_address) {
    if (!test1 || !have_other_address) return Behaviour::unknown;
    // The widest opening is checked first, as II arriving settles the verdict whatever became of
    // III.
    if (test2) return Behaviour::endpoint_independent;
    if (test3) return Behaviour::address_dependent;
    return Behaviour::address_and_port_dependent;
}

RunVerdict combined(const std::vector<RunVerdict>& runs) {
    RunVerdict out;
    for (const RunVerdict& r : runs) {
        // Starts from unknown, rank 0, so one run with address_dependent (2) beats others with
        // endpoint_independent (1).
        if (rank(r.mapping) > rank(out.mapping)) out.mapping = r.mapping;
        if (rank(r.filtering) > rank(out.filtering)) out.filtering = r.filtering;
    }
    out.port_preserved = all_of_measured(runs, &RunVerdict::port_preserved);
    out.hairpinning = all_of_measured(runs, &RunVerdict::hairpinning);
    return out;
}

bool stable(const std::vector<RunVerdict>& runs) {
    // An optional with no value equals neither true nor false, so a test measured in one run alone
    // makes the runs unequal.
    return !runs.empty() && std::all_of(runs.begin(), runs.end(), [&](const RunVerdict& r) { return r == runs.front(); });
}

}  // namespace testtool
