/*
 * Judges a variant by exact comparison, testing for a missing reply first so that its copy is
 * never compared.
 */
#include "testtool/probes/variant_outcome.hpp"

namespace testtool {

std::string_view variant_outcome(bool replied, std::string_view sent_without_padding,
                                 std::string_view copy, bool truncated) {
    if (!replied) return "no reply";
    if (truncated || copy != sent_without_padding) return "rewritten";
    return "same";
}

}  // namespace testtool
