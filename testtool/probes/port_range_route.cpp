/*
 * Probes a whole range of UDP ports from one thread. open() dials one socket per port and has to
 * succeed before run(). Each pass of run() reads what has come in, judges every port by the rules
 * in port_range_rules and sends at most one datagram. The ports' tracks are the shared state:
 * send() and take() write them, and the rule functions decide from them. result() is meant for
 * after run() returned true, when every port has a final state. With progress on, lines go out
 * during the run and the final document follows them.
 */
#include "testtool/probes/port_range_route.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/query.hpp"
#include "platform/socket_wait.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/probes/port_range_result.hpp"

namespace testtool {
namespace {

using Clock = PortClock;
using namespace std::chrono_literals;

constexpr std::size_t receive_buffer_size = 8192;
// How often a wait looks whether the browser is still there.
constexpr Clock::duration longest_poll = 250ms;

// open() fills the socket before the port enters the list, so the rest of the run dereferences it
// without a check.
struct ProbedPort {
    PortTrack track;
    std::string payload;
    std::optional<platform::udp::Socket> socket;
    std::string received;  // the last reply that differed from the payload
    bool reported = false;
};

// The rules give changed and blocked only after the last try's wait, and an echoed port gets no
// further try, so no datagram follows any of these three.
bool final_state(PortState s) {
    return s == PortState::open || s == PortState::changed || s == PortState::blocked;
}

class RangeRun {
public:
    RangeRun(const PortRangeSettings& s, bool progress, platform::http::ResponseWriter& w,
             platform::http::Request& r)
        : s_(s), progress_(progress), w_(w), r_(r) {}

    // A socket for every port; the first connect that fails ends the run before it starts.
    platform::Result<void> open() {
        for (int port = s_.first_port; port <= s_.last_port; port += s_.port_step) {
            platform::Result<platform::udp::Socket> dialed =
                platform::udp::dial(s_.udp_test_host + ':' + std::to_string(port));
            if (!dialed) return platform::fail(dialed.error());
            ProbedPort p;
            p.track.port = port;
            p.payload = "test payload, port " + std::to_string(port);
            p.socket.emplace(std::move(*dialed));
            ports_.push_back(std::move(p));
        }
        return platform::ok();
    }

    // False when the browser went away before the end.
    bool run() {
        const Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> last_send;
        for (;;) {
            // The callback may be unset; the run then simply goes on to its end.
            if (r_.client_gone && r_.client_gone()) return false;
            // What has arrived counts before any port is judged.
            receive_until(Clock::now());
            // One clock reading serves the whole pass, so all ports and the send decision are
            // judged at the same moment.
            const Clock::time_point now = Clock::now();
            bool all_final = true;
            Clock::time_point wake = now + longest_poll;
            std::optional<std::size_t> due;
            Clock::time_point due_at = Clock::time_point::max();
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                ProbedPort& p = ports_[i];
                const PortState state = port_state(p.track, s_.retry, now);
                if (final_state(state)) {
                    if (!p.reported) report(p, state);
                    continue;
                }
                all_final = false;
                // First tries are staggered by list position: with 125 ms between sends, the port
                // at index 3 is first due 375 ms after the start.
                const Clock::time_point first_at = start + s_.send_interval * static_cast<int>(i);
                if (const auto at = next_try_at(p.track, s_.retry, first_at)) {
                    // The port that has been due longest goes first, so retries and first tries
                    // take turns fairly. On a tie the lower port wins.
                    if (*at < due_at) {
                        due_at = *at;
                        due = i;
                    }
                } else {
                    // All tries are used but the last wait still runs. There is nothing to send,
                    // yet the loop has to wake when that wait ends to give the port its final
                    // state.
                    wake = std::min(wake, p.track.last_send + s_.retry.wait);
                }
            }
            if (all_final) return true;
            if (due) {
                // The spacing counts from the last datagram to any port, so first tries and
                // retries share one pace. A retry due at 1000 ms after a send at 950 ms goes out
                // at 1075 ms.
                const Clock::time_point send_at = last_send ? std::max(due_at, *last_send + s_.send_interval) : due_at;
                if (send_at <= now) {
                    send(ports_[*due], now);
                    last_send = now;
                    // Starting over at once reads new replies and picks the next due port with the
                    // updated track.
                    continue;
                }
                wake = std::min(wake, send_at);
            }
            receive_until(wake);
        }
    }

    PortRangeResult result() const {
        PortRangeResult out;
        std::vector<int> blocked, changed;
        int open = 0;
        for (const ProbedPort& p : ports_) {
            // Judging again gives the state the run ended with: nothing is sent or read any more,
            // and time only moves further past the last wait.
            const PortState state = port_state(p.track, s_.retry, Clock::now());
            out.Ports.push_back(entry(p, state));
            if (state == PortState::open) ++open;
            if (state == PortState::blocked) blocked.push_back(p.track.port);
            if (state == PortState::changed) changed.push_back(p.track.port);
        }
        // The list was filled in ascending port order, which port_runs relies on.
        out.Blocked = port_runs(blocked, s_.port_step);
        out.Changed = port_runs(changed, s_.port_step);
        out.Tries = s_.retry.tries;
        out.WaitMs = s_.retry.wait.count();
        out.Success = open == static_cast<int>(ports_.size());
        const RangeOutcome outcome{.first_port = s_.first_port, .last_port = s_.last_port, .step = s_.port_step,
                                   .ports = static_cast<int>(ports_.size()), .open = open,
                                   .blocked = out.Blocked, .changed = out.Changed, .rule = s_.retry};
        out.Verdict = range_verdict(outcome);
        out.Advice = range_advice(outcome);
        return out;
    }

private:
    // A port that first got a differing reply and then a true echo is open, so its Received stays
    // empty although p.received still holds the bytes.
    static PortRangeEntry entry(const ProbedPort& p, PortState state) {
        return PortRangeEntry{.Port = p.track.port, .State = port_state_name(state), .Tries = p.track.tries_sent,
                              .Received = state == PortState::changed ? p.received : std::string()};
    }

    void line(const PortRangeEntry& e) {
        if (!progress_) return;
        w_.write(to_json(e) + "\n");
        w_.flush();
    }

    // The flag keeps a port from being announced twice and also takes its socket out of
    // receive_until(), which freezes its state.
    void report(ProbedPort& p, PortState state) {
        p.reported = true;
        line(entry(p, state));
    }

    // The try counts whatever the send returns, so a port cannot hold the run open beyond its
    // number of tries. The first try writes no line; later ones appear as retrying.
    void send(ProbedPort& p, Clock::time_point now) {
        p.socket->set_deadline(now + s_.retry.wait);
        p.socket->send(p.payload);
        ++p.track.tries_sent;
        p.track.last_send = now;
        if (p.track.tries_sent > 1) line(entry(p, PortState::retrying));
    }

    // Reads what arrives on the unresolved ports' sockets until the time has come.
    void receive_until(Clock::time_point wake) {
        // The two lists run in parallel: handles[k] belongs to ports_[owners[k]]. Positions differ
        // from ports_ because unsent and resolved ports are skipped.
        std::vector<platform::net::socket_handle> handles;
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            // A port once resolved stays as reported: a very late echo no longer counts.
            if (ports_[i].reported || ports_[i].track.tries_sent == 0) continue;
            handles.push_back(ports_[i].socket->native_handle());
            owners.push_back(i);
        }
        // Rounded up, so that 0.4 ms left becomes a 1 ms wait; rounding down to 0 would make the
        // loop spin until the time came.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        // A wake time already past gives 0, which turns the call into a plain look at what has
        // arrived.
        const int timeout_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
        // Before the first send, or when every port tried so far is resolved, there is no socket
        // to wait on, so the time is slept through instead.
        if (handles.empty()) {
            if (timeout_ms == 0) return;
            std::this_thread::sleep_until(wake);
            return;
        }
        // Each ready socket gives up one datagram per call; further ones stay queued for the next
        // pass.
        for (std::size_t k : platform::net::wait_any_readable(handles, timeout_ms)) take(ports_[owners[k]]);
    }

    void take(ProbedPort& p) {
        // The socket is ready: the receive returns at once (or after a millisecond when what
        // woke it was an ICMP report, which the socket passes over).
        p.socket->set_deadline(Clock::now() + 1ms);
        std::string buffer(receive_buffer_size, '\0');
        const platform::udp::Socket::Transfer got = p.socket->receive(buffer.data(), buffer.size());
        // An error without bytes leaves the track alone, and the port waits for its next try. An
        // empty datagram received without error goes on and counts as a changed reply.
        if (got.error && got.count == 0) return;
        buffer.resize(got.count);
        if (!got.error && buffer == p.payload) {
            // All tries of a port send the same text, so a late echo of an earlier try counts too.
            // It also outweighs a changed reply, because port_state() looks at echoed first.
            p.track.echoed = true;
        } else {
            p.track.changed = true;
            p.received = std::move(buffer);
        }
    }

    const PortRangeSettings& s_;
    const bool progress_;
    platform::http::ResponseWriter& w_;
    platform::http::Request& r_;
    std::vector<ProbedPort> ports_;
};

}  // namespace

platform::http::Handler port_range(PortRangeSettings settings) {
    // The handler owns the settings, and each RangeRun just refers to them, so they outlive the
    // run.
    return one_run_at_a_time([settings = std::move(settings)](platform::http::ResponseWriter& w,
                                                              platform::http::Request& r) {
        const bool progress = platform::query::value_is(r.raw_query, "stream", "1");
        RangeRun run(settings, progress, w, r);
        // All sockets are dialed before any progress line is written, so a dial failure can still
        // be the whole answer.
        if (const platform::Result<void> opened = run.open(); !opened) {
            respond_dial_failure(w, opened.error());
            return;
        }
        if (!run.run()) return;
        // When streaming, the final document ends its line like the progress lines before it.
        w.write(to_json(run.result()) + (progress ? "\n" : ""));
    });
}

}  // namespace testtool
