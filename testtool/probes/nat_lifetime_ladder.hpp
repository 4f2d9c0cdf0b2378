#pragma once
// The rules of the NAT binding lifetime ladder: its rungs, when it is done, and what its
// resolved rungs say.
#include <array>
#include <cstdint>
#include <vector>

namespace testtool {

// Each rung's idle time in seconds, shortest first.
inline constexpr std::array<int, 13> rung_idle_seconds = {5,  10, 15, 20,  25,  30, 40,
                                                          50, 60, 75, 90, 105, 120};

struct RungResult {
    int idle_s = 0;
    bool alive = false;
    std::uint16_t mapped_port = 0;  // the public port the test peer saw
};

struct Lifetime {
    int min_s = 0;  // the longest idle time still alive before the first dead rung
    int max_s = 0;  // the first dead rung's idle time; 0 when none died
    int suggested_keepalive_s = 0;  // min(30, min_s / 2)
};

// The resolved rungs in idle order; done after two dead rungs in a row.
bool ladder_done(const std::vector<RungResult>& ladder);

Lifetime lifetime_of(const std::vector<RungResult>& ladder);

}  // namespace testtool
