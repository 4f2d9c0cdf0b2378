#pragma once
// The probes' result records and the JSON text they are answered with. Text fields hold
// bytes as sent or received, not necessarily UTF-8.
#include <cstdint>
#include <string>
#include <vector>

namespace testtool {

struct AlgTestResult {
    std::string Payload;      // the INVITE as sent
    std::string Received;     // the reply after base64 decoding
    std::string ReceivedRaw;  // the reply as received
};

struct singlePortTestResult {
    std::int64_t Port = 0;
    std::string Send;
    std::string Received;
};

struct portTestResult {
    std::vector<singlePortTestResult> PortTests;
    std::string StatusText;
    bool Success = true;
};

// Compact JSON, keys in field order, no line end after the closing brace.
std::string to_json(const AlgTestResult& result);
std::string to_json(const portTestResult& result);

}  // namespace testtool
