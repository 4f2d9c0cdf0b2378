#pragma once
// The SIP ALG probe.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// The token alphabet: 56 symbols, without s, t, u, v, w and W.
inline constexpr std::string_view letters =
    "abcdefghijklmnopqrxyzABCDEFGHIJKLMNOPQRSTUVXYZ1234567890";

// n symbols, each drawn on its own from letters through the process-wide random source.
std::string randSeq(std::size_t n);

void AlgTest(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace testtool
