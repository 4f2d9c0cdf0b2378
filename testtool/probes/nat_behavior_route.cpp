/*
 * Finds out how the router treats UDP by sending STUN requests from three sockets and reading
 * which answers come back, where from and with which mapped address. The handler calls probe,
 * which connects once to learn the server's and the local address and then has one Runner make the
 * runs. A run has two phases: the first asks the server's primary address and learns the mapped
 * and the second address, which the second phase needs for its targets. The second address carries
 * over from run to run, and the verdicts of the answered runs are combined at the end.
 */
#include "testtool/probes/nat_behavior_route.hpp"

#include <optional>
#include <random>
#include <vector>

#include "platform/udp_open_socket.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/probes/nat_behavior_messages.hpp"
#include "testtool/probes/nat_behavior_result.hpp"
#include "testtool/probes/nat_behavior_verdict.hpp"

namespace testtool {
namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketAddress;
using platform::udp::OpenSocket;

// One request of a phase and what became of it.
struct Exchange {
    NatTest record;
    std::size_t from = 0;  // index of the sending socket
    // Equal to from except for hairpinning, where socket 2 sends and socket 0 listens.
    std::size_t at = 0;    // index of the socket the answer comes to
    SocketAddress to;
    // An answer from another source doesn't count, which is how the filtering tests know that the
    // server really changed its address.
    SocketAddress expect_from;
    bool hairpin = false;  // the request itself is what must arrive
    stun::TransactionId id{};
    std::string request;
    std::optional<NatAnswer> answer;
    bool arrived = false;
    Clock::time_point first_sent;
};

stun::TransactionId fresh_id() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    stun::TransactionId id{};
    for (std::uint8_t& b : id) b = static_cast<std::uint8_t>(engine());
    return id;
}

std::string text(const SocketAddress& a) { return platform::host_port_text(a); }

class Runner {
public:
    Runner(const NatBehaviorSettings& s, SocketAddress server, platform::IpAddress local)
        : s_(s), server_(server), local_(local) {}

    // One run: its tests, and through the arguments the second address (found in the first
    // run that heard one), the verdicts and whether the server answered at all. Fails when a
    // socket could not be made.
    platform::Result<NatRun> run(std::optional<SocketAddress>& other, RunVerdict& verdict, bool& answered) {
        // Drops the last run's sockets first. The three new ones are, by index, the mapping socket
        // 0, the filtering socket 1 and the hairpinning sender 2.
        sockets_.clear();
        for (int i = 0; i < 3; ++i) {
            platform::Result<OpenSocket> s = OpenSocket::bind(local_);
            if (!s) return platform::fail(s.error());
            sockets_.push_back(std::move(*s));
        }
        NatRun run;
        run.LocalAddress = text(sockets_[0].local_address());

        std::vector<Exchange> first;
        first.push_back(request("mapping I", 0, server_, 0));
        first.push_back(request("filtering I", 1, server_, 0));
        exchange(first);
        // These refer into first, so nothing may be added to it from here on.
        const Exchange& map1 = first[0];
        const Exchange& filter1 = first[1];
        answered = map1.answer.has_value() || filter1.answer.has_value();
        for (const Exchange& e : first) run.Tests.push_back(e.record);

        std::optional<SocketAddress> m1, m2, m3;
        bool f2 = false, f3 = false;
        if (map1.answer) {
            m1 = map1.answer->mapped;
            run.MappedAddress = text(*m1);
            verdict.port_preserved = m1->port == sockets_[0].local_address().port;
            if (!other) other = usable_other(map1.answer->other_address);
        }
        if (!other && filter1.answer) other = usable_other(filter1.answer->other_address);

        std::vector<Exchange> second;
        if (other && map1.answer) {
            // II changes the IP but keeps the primary port, III changes both, so mapping_of can
            // tell which change made the router pick a new mapping.
            second.push_back(request("mapping II", 0, {other->ip, server_.port}, 0));
            second.push_back(request("mapping III", 0, *other, 0));
        }
        if (other && filter1.answer) {
            second.push_back(request("filtering II", 1, server_, stun::change_ip | stun::change_port));
            // request() expects the answer from the address asked; here the server is told to
            // answer from elsewhere, so the expected source is replaced.
            second.back().expect_from = *other;
            second.push_back(request("filtering III", 1, server_, stun::change_port));
            second.back().expect_from = {server_.ip, other->port};
        }
        // Hairpinning is tested just when the server saw another address than the local one;
        // otherwise the verdict stays empty, not false.
        const bool behind_nat = m1 && !same_address(*m1, sockets_[0].local_address());
        if (behind_nat) {
            Exchange h = request("hairpinning", 2, *m1, 0);
            h.at = 0;
            h.hairpin = true;
            second.push_back(std::move(h));
        }
        exchange(second);
        for (const Exchange& e : second) {
            run.Tests.push_back(e.record);
            const std::optional<SocketAddress> mapped =
                e.answer ? std::optional<SocketAddress>(e.answer->mapped) : std::nullopt;
            // The results are picked by name, so these strings must match the ones given to
            // request() above.
            if (e.record.Name == "mapping II") m2 = mapped;
            if (e.record.Name == "mapping III") m3 = mapped;
            if (e.record.Name == "filtering II") f2 = e.answer.has_value();
            if (e.record.Name == "filtering III") f3 = e.answer.has_value();
            if (e.hairpin) verdict.hairpinning = e.arrived;
        }
        if (other) {
            verdict.mapping = mapping_of(m1, m2, m3);
            verdict.filtering = filtering_of(filter1.answer.has_value(), f2, f3, true);
        }
        run.Mapping = behaviour_text(verdict.mapping);
        run.Filtering = behaviour_text(verdict.filtering);
        run.PortPreserved = verdict.port_preserved;
        run.Hairpinning = verdict.hairpinning;
        return run;
    }

private:
    // The second address as announced, when it is one to send to: of the server's family,
    // neither all-zero nor port 0.
    std::optional<SocketAddress> usable_other(const std::optional<SocketAddress>& a) const {
        if (!a || a->ip.v6 != server_.ip.v6 || a->ip.is_unspecified() || a->port == 0) return std::nullopt;
        return a;
    }

    // Prepares an exchange but sends nothing. Its fresh id is kept next to the encoded bytes, so
    // resends repeat the same datagram and an answer to any of them counts.
    Exchange request(const char* name, std::size_t from, const SocketAddress& to, std::uint32_t change) {
        Exchange e;
        e.from = from;
        e.at = from;
        e.to = to;
        e.expect_from = to;
        e.id = fresh_id();
        e.request = nat_binding_request(e.id, change);
        e.record.Name = name;
        e.record.From = text(sockets_[from].local_address());
        e.record.To = text(to);
        e.record.ChangeRequest = change == (stun::change_ip | stun::change_port) ? "ip and port"
                                 : change == stun::change_port                   ? "port"
                                                                                 : "";
        return e;
    }

    bool done(const Exchange& e) const { return e.answer.has_value() || e.arrived; }

    void send(Exchange& e) {
        // Set by the first send alone, so that Ms also includes the time before a resend.
        if (e.record.Sent == 0) e.first_sent = Clock::now();
        sockets_[e.from].send_to(e.to, e.request);
        ++e.record.Sent;
    }

    // Sends every request at once, resends those unanswered, and takes answers until all
    // came or the phase's time is up.
    void exchange(std::vector<Exchange>& phase) {
        if (phase.empty()) return;
        const Clock::time_point start = Clock::now();
        // The times are counted from the phase's start, not from the last send: with the default
        // settings sends go out at 0, 500 and 1500 ms, and the phase ends at 2000 ms.
        const Clock::time_point resends[] = {start + s_.first_resend, start + s_.second_resend};
        const Clock::time_point end = start + s_.phase_limit;
        for (Exchange& e : phase) send(e);
        std::size_t next_resend = 0;
        std::vector<OpenSocket*> all;
        for (OpenSocket& s : sockets_) all.push_back(&s);
        for (;;) {
            bool open = false;
            for (const Exchange& e : phase) open = open || !done(e);
            if (!open) return;
            const Clock::time_point now = Clock::now();
            if (now >= end) return;
            if (next_resend < 2 && now >= resends[next_resend]) {
                for (Exchange& e : phase) {
                    if (!done(e)) send(e);
                }
                ++next_resend;
                continue;
            }
            // Wakes at the next resend or the end, whichever is sooner, or when something arrives;
            // afterwards each socket is emptied, so datagrams that came together are handled in
            // one round.
            platform::udp::wait_any(all, next_resend < 2 ? std::min(resends[next_resend], end) : end);
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                while (std::optional<platform::udp::Arrival> a = sockets_[i].take()) take(phase, i, *a);
            }
        }
    }

    void take(std::vector<Exchange>& phase, std::size_t socket, const platform::udp::Arrival& a) {
        for (Exchange& e : phase) {
            // A finished exchange takes nothing more, so a second answer caused by a resend can't
            // overwrite the first one's time and address.
            if (done(e) || e.at != socket) continue;
            if (e.hairpin) {
                e.arrived = is_hairpin_request(a.bytes, e.id);
                if (!e.arrived) continue;
            } else {
                e.answer = nat_answer(a.bytes, a.from, e.id, e.expect_from);
                // Not the answer to this one; the datagram may still belong to another exchange on
                // the same socket. One that fits none is dropped.
                if (!e.answer) continue;
                e.record.MappedAddress = text(e.answer->mapped);
            }
            e.record.AnswerFrom = text(a.from);
            e.record.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.at - e.first_sent).count();
            return;
        }
    }

    // A reference: the settings must outlive the Runner.
    const NatBehaviorSettings& s_;
    SocketAddress server_;
    platform::IpAddress local_;
    std::vector<OpenSocket> sockets_;
};

// The whole probe; fails with the connect's error.
platform::Result<NatBehaviorResult> probe(const NatBehaviorSettings& s) {
    const Clock::time_point start = Clock::now();
    const std::string server_text = s.udp_test_host + ':' + std::to_string(s.server_port);
    // The connect resolves the server and picks the local address towards it.
    platform::Result<platform::udp::Socket> dialed = platform::udp::dial(server_text);
    if (!dialed) return platform::fail(dialed.error());
    const SocketAddress server = dialed->peer_address();
    const platform::IpAddress local = dialed->local_address().ip;
    dialed->close();

    NatBehaviorResult out;
    out.Server = text(server);
    Runner runner(s, server, local);
    std::optional<SocketAddress> other;
    std::vector<RunVerdict> verdicts;
    const auto longest_run = 2 * s.phase_limit;
    for (int i = 0; i < s.runs; ++i) {
        // A run is started when even its longest course, two full phases, fits in the limit. With
        // phases of 2 s and 14 s in all, a run may start up to 10 s after start, which counts the
        // connect too.
        if (Clock::now() + longest_run > start + s.route_limit) break;
        RunVerdict verdict;
        bool answered = false;
        platform::Result<NatRun> run = runner.run(other, verdict, answered);
        if (!run) return platform::fail(run.error());
        if (out.Runs.empty()) {
            out.LocalAddress = run->LocalAddress;
            out.MappedAddress = run->MappedAddress;
        }
        out.Runs.push_back(std::move(*run));
        // Runs without any answer are left out of verdicts, which also makes Stable false below
        // since the counts then differ.
        if (answered) {
            verdicts.push_back(verdict);
            continue;
        }
        if (out.Error.empty()) out.Error = "no answer from the STUN server at " + out.Server;
        if (i == 0) break;  // a server that does not answer the first run will not answer later
    }
    if (other) out.OtherAddress = text(*other);
    out.BehindNat = !out.MappedAddress.empty() && out.MappedAddress != out.LocalAddress;
    const RunVerdict all = combined(verdicts);
    out.Mapping = behaviour_text(all.mapping);
    out.Filtering = behaviour_text(all.filtering);
    out.PortPreserved = all.port_preserved;
    out.Hairpinning = all.hairpinning;
    // Needs each planned run to have been made and answered: two equal verdicts out of three runs
    // are not enough.
    out.Stable = stable(verdicts) && verdicts.size() == out.Runs.size() && verdicts.size() == static_cast<std::size_t>(s.runs);
    if (out.Error.empty() && !verdicts.empty() && !other) {
        out.Error = "the STUN server gave no second address, so mapping and filtering were not tested";
    }
    return out;
}

}  // namespace

platform::http::Handler nat_behavior(NatBehaviorSettings settings) {
    return one_run_at_a_time([settings = std::move(settings)](platform::http::ResponseWriter& w,
                                                              platform::http::Request&) {
        const platform::Result<NatBehaviorResult> result = probe(settings);
        if (!result) {
            respond_dial_failure(w, result.error());
            return;
        }
        w.write(to_json(*result));
    });
}

}  // namespace testtool
