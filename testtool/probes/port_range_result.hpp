#pragma once
// The document of /portRange and its progress lines.
#include <cstdint>
#include <string>
#include <vector>

namespace testtool {

struct PortRangeEntry {
    std::int64_t Port = 0;
    std::string State;     // open, changed, blocked; in a progress line also retrying
    std::int64_t Tries = 0;  // datagrams sent to the port so far
    std::string Received;  // for a changed port, the last reply that differed; else empty
};

struct PortRangeResult {
    std::vector<PortRangeEntry> Ports{};  // in port order
    std::vector<std::string> Blocked{};   // runs of neighbouring ports: "16100-16300", "18000"
    std::vector<std::string> Changed{};
    std::int64_t Tries = 0;   // at most, per port
    std::int64_t WaitMs = 0;  // after each try
    bool Success = false;     // every port echoed
    std::string Verdict{};
    std::string Advice{};     // what to open; empty on success
};

// {"Port":16100,"State":"blocked","Tries":5,"Received":""}
std::string to_json(const PortRangeEntry& entry);
// {"Ports":[...],"Blocked":[..],"Changed":[..],"Tries":5,"WaitMs":1000,"Success":false,
//  "Verdict":"..","Advice":".."}
std::string to_json(const PortRangeResult& result);

}  // namespace testtool
