#pragma once
// The result of GET /sipSizeTest and its JSON document.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testtool {

struct SipSizeRow {
    std::size_t Size = 0;  // UDP payload bytes
    std::string Up;        // "ok", "lost" or "changed"
    std::string Down;
};

struct SipSizeResult {
    std::vector<SipSizeRow> Sizes;
    std::optional<std::size_t> LargestUp;
    std::optional<std::size_t> LargestDown;
    std::optional<bool> FragmentsPassUp;
    std::optional<bool> FragmentsPassDown;
    std::optional<std::size_t> PathMtuUp;  // IP packet bytes
    std::optional<std::size_t> PathMtuDown;
    std::string Error;
};

// {"Sizes":[{"Size":500,"Up":"ok","Down":"ok"},...],"LargestUp":8000,...,"Error":""};
// unknown figures are null.
std::string to_json(const SipSizeResult& result);

}  // namespace testtool
