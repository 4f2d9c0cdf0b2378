#pragma once
// The document of /natLifetime and its progress lines.
#include <cstdint>
#include <string>
#include <vector>

namespace testtool {

struct NatRung {
    std::int64_t IdleS = 0;
    bool Alive = false;
    std::int64_t MappedPort = 0;
};

struct NatLifetimeResult {
    std::vector<NatRung> Ladder{};
    std::int64_t LifetimeMinS = 0;
    std::int64_t LifetimeMaxS = 0;
    std::int64_t SuggestedKeepaliveS = 0;
    std::string Error{};  // why nothing could be measured; empty when the ladder ran
};

// {"IdleS":5,"Alive":true,"MappedPort":40001}
std::string to_json(const NatRung& rung);
// {"Ladder":[...],"LifetimeMinS":..,"LifetimeMaxS":..,"SuggestedKeepaliveS":..,"Error":".."}
std::string to_json(const NatLifetimeResult& result);

}  // namespace testtool
