#pragma once
// How one SIP ALG variant came out, from what was sent and the test peer's copy of it.
#include <optional>
#include <string_view>

namespace testtool {

// "same": the copy equals what was sent (the padding line aside); "rewritten": it differs, or
// it had to be cut short (an unchanged message always fits); "no reply": nothing came back.
std::string_view variant_outcome(bool replied, std::string_view sent_without_padding,
                                 std::string_view copy, bool truncated);

}  // namespace testtool
