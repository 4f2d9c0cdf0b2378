#pragma once
// The rules of the port range test: when each port is tried again, what it is once its tries
// are over, how blocked ports are named as ranges, and the verdict and advice texts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testtool {

using PortClock = std::chrono::steady_clock;

enum class PortState { pending, retrying, open, changed, blocked };

// "pending", "retrying", "open", "changed" or "blocked".
const char* port_state_name(PortState state);

// One port's tries so far.
struct PortTrack {
    int port = 0;
    int tries_sent = 0;
    PortClock::time_point last_send{};
    bool echoed = false;   // an unchanged echo came back (of any try)
    bool changed = false;  // a reply with other bytes came back
};

struct RetryRule {
    int tries = 5;                              // datagrams at most per port
    std::chrono::milliseconds wait{1000};       // after each, before the next try or the verdict
};

// When the port is due for its next try: first_at for its first, its last send plus the wait
// for a retry; nullopt once it echoed or has used all its tries.
std::optional<PortClock::time_point> next_try_at(const PortTrack& track, const RetryRule& rule,
                                                 PortClock::time_point first_at);

// open as soon as an echo came back; blocked (or changed, when only other bytes came back)
// only once every try went out and the last one's wait is over; retrying after a try that got
// nothing back within its wait; pending before that.
PortState port_state(const PortTrack& track, const RetryRule& rule, PortClock::time_point now);

// Ports of the probed grid (first, first + step, ...) merged into runs of neighbours:
// {16100, 16200, 16300, 18000} with step 100 gives "16100-16300" and "18000". The ports come
// in ascending order.
std::vector<std::string> port_runs(const std::vector<int>& ports, int step);

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& items);

struct RangeOutcome {
    int first_port = 0;
    int last_port = 0;
    int step = 0;
    int ports = 0;   // ports probed
    int open = 0;    // of them, echoed
    std::vector<std::string> blocked;  // runs
    std::vector<std::string> changed;  // runs
    RetryRule rule{};
};

// One sentence about the whole range.
std::string range_verdict(const RangeOutcome& outcome);

// What to open or turn off; empty when every port passed.
std::string range_advice(const RangeOutcome& outcome);

}  // namespace testtool
