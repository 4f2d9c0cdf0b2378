/*
 * Decides from a port's track, the retry rule and a given time what state the port is in and when
 * it is due again, then puts the outcome of a range into words. Nothing here reads the clock or
 * touches a socket; the caller passes the time in. next_try_at() and port_state() use the same
 * wait, so they have to change together. The text functions expect blocked and changed ports
 * already merged by port_runs().
 */
#include "testtool/probes/port_range_rules.hpp"

namespace testtool {

const char* port_state_name(PortState state) {
    switch (state) {
        case PortState::pending: return "pending";
        case PortState::retrying: return "retrying";
        case PortState::open: return "open";
        case PortState::changed: return "changed";
        case PortState::blocked: return "blocked";
    }
    return "pending";
}

std::optional<PortClock::time_point> next_try_at(const PortTrack& track, const RetryRule& rule,
                                                 PortClock::time_point first_at) {
    // A changed reply does not end the tries, since a later one may still bring a true echo.
    if (track.echoed || track.tries_sent >= rule.tries) return std::nullopt;
    if (track.tries_sent == 0) return first_at;
    return track.last_send + rule.wait;
}

// The order of the checks matters: an echo wins over everything, even a wait still running. With 5
// tries 1 s apart and sends at 0 to 4 s, a silent port is pending until 1 s, retrying until 5 s
// and blocked from then on.
PortState port_state(const PortTrack& track, const RetryRule& rule, PortClock::time_point now) {
    if (track.echoed) return PortState::open;
    if (track.tries_sent == 0) return PortState::pending;
    // At exactly last_send plus the wait the try is over, the same instant at which next_try_at()
    // makes the next one due.
    if (now < track.last_send + rule.wait) {
        return track.tries_sent == 1 ? PortState::pending : PortState::retrying;
    }
    if (track.tries_sent < rule.tries) return PortState::retrying;
    return track.changed ? PortState::changed : PortState::blocked;
}

std::vector<std::string> port_runs(const std::vector<int>& ports, int step) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < ports.size();) {
        // i marks the start of a run and j its last member. For 15000, 15100, 15300 with step 100,
        // j stops at 15100, giving "15000-15100"; i then moves to 15300, which stands alone.
        std::size_t j = i;
        while (j + 1 < ports.size() && ports[j + 1] == ports[j] + step) ++j;
        runs.push_back(j == i ? std::to_string(ports[i])
                              : std::to_string(ports[i]) + '-' + std::to_string(ports[j]));
        i = j + 1;
    }
    return runs;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

namespace {

std::string tries_text(const RetryRule& rule) {
    const auto ms = rule.wait.count();
    // Whole seconds are shown as such: 1000 gives "1 s", while 1500 stays "1500 ms".
    const std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return std::to_string(rule.tries) + (rule.tries == 1 ? " try, " : " tries each, ") + wait + " apart";
}

std::string ports_word(const std::vector<std::string>& runs) {
    // A single run can still mean several ports: "18000" gives "port", "16100-16300" gives
    // "ports".
    const bool one = runs.size() == 1 && runs.front().find('-') == std::string::npos;
    return one ? "port " : "ports ";
}

std::string range_text(const RangeOutcome& o) {
    return std::to_string(o.first_port) + " to " + std::to_string(o.last_port) +
           (o.step == 1 ? "" : " (every " + std::to_string(o.step) + "th)");
}

}  // namespace

std::string range_verdict(const RangeOutcome& o) {
    if (o.open == o.ports) {
        return "All " + std::to_string(o.ports) + " ports from " + range_text(o) +
               " passed: UDP reaches the test peer and comes back.";
    }
    // A changed reply shows that something answered, so this sentence is kept for complete
    // silence.
    if (o.open == 0 && o.changed.empty()) {
        return "No port from " + range_text(o) + " answered in " + tries_text(o.rule) +
               ": UDP to the test peer is blocked on the way, or the test peer is down.";
    }
    std::string out;
    if (!o.blocked.empty()) {
        out += "UDP " + ports_word(o.blocked) + joined(o.blocked) + " stayed silent in " + tries_text(o.rule) +
               ": blocked on the way to the test peer.";
    }
    if (!o.changed.empty()) {
        if (!out.empty()) out += ' ';
        out += "The echo on " + ports_word(o.changed) + joined(o.changed) +
               " came back changed: a device on the way rewrites UDP.";
    }
    // After a finished run, out already holds a sentence here, because a port that did not pass is
    // in blocked or changed; hence the leading space.
    return out + ' ' + std::to_string(o.open) + " of " + std::to_string(o.ports) + " ports passed.";
}

std::string range_advice(const RangeOutcome& o) {
    std::string out;
    if (!o.blocked.empty()) {
        out += "Open UDP " + ports_word(o.blocked) + joined(o.blocked) +
               " (outgoing, and the answers to them) in this PC's firewall and in the router, or ask the "
               "network's administrator to.";
        if (o.open == 0 && o.changed.empty()) out += " If they are open, the test peer may be down.";
    }
    if (!o.changed.empty()) {
        if (!out.empty()) out += ' ';
        out += "Turn off the router's SIP ALG or UDP helper for " + ports_word(o.changed) + joined(o.changed) + '.';
    }
    return out;
}

}  // namespace testtool
