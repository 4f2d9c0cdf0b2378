#pragma once
// The token generator of the SIP messages the probes send (branch, tag, Call-ID).
#include <cstddef>
#include <string>
#include <string_view>

namespace testtool {

// The token alphabet: 56 symbols, without s, t, u, v, w and W.
inline constexpr std::string_view letters =
    "abcdefghijklmnopqrxyzABCDEFGHIJKLMNOPQRSTUVXYZ1234567890";

// n symbols, each drawn on its own from letters through the process-wide random source.
std::string randSeq(std::size_t n);

}  // namespace testtool
