/*
 * Measures how long the router keeps an idle UDP binding, with one socket per rung of the ladder.
 * A rung goes through its steps in order: open binds it at the test peer, an optional second
 * repeats that, and ask has the peer send to it after its idle time. run carries out the steps of
 * all rungs on one thread, each time the one due earliest, so the rungs' waits overlap. Measured
 * rungs are sorted into ladder_, from which run decides when to stop and result draws the bounds.
 */
#include "testtool/probes/nat_lifetime_route.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "platform/query.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/probes/rand_seq.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/probes/nat_lifetime_ladder.hpp"
#include "testtool/probes/nat_lifetime_messages.hpp"
#include "testtool/probes/nat_lifetime_result.hpp"
#include "testtool/api/single_run.hpp"

namespace testtool {
namespace {

using Clock = platform::udp::Clock;
constexpr std::size_t receive_buffer_size = 512;
constexpr int ask_attempts = 3;

// Waits on the socket until a datagram that accept() takes arrives or the deadline passes.
template <class Accept>
bool receive_until(platform::udp::Socket& socket, Clock::time_point deadline, Accept accept) {
    socket.set_deadline(deadline);
    std::string buffer(receive_buffer_size, '\0');
    for (;;) {
        const platform::udp::Socket::Transfer got = socket.receive(buffer.data(), buffer.size());
        // A passed deadline shows up here as an error, and other errors end the wait too; a
        // datagram that accept turns down just leads to the next receive.
        if (got.error && got.count == 0) return false;
        if (accept(std::string_view(buffer.data(), got.count))) return true;
    }
}

struct Rung {
    int idle_s = 0;
    std::string token;
    std::optional<platform::udp::Socket> socket;
    // When the peer's last reply came; the idle time counts from here.
    Clock::time_point last_exchange;
    std::uint16_t mapped_port = 0;
    enum class Step { open, second, ask, done } step = Step::open;
    Clock::time_point next_at;
};

class Ladder {
public:
    Ladder(const NatLifetimeSettings& s, bool stream_pattern, bool progress,
           platform::http::ResponseWriter& w)
        : s_(s), stream_pattern_(stream_pattern), progress_(progress), w_(w) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < rung_idle_seconds.size(); ++i) {
            Rung r;
            r.idle_s = rung_idle_seconds[i];
            // Staggers the opens: rung i starts i spacings after the first, which is thus the
            // first to be due.
            r.next_at = start + s_.rung_spacing * static_cast<int>(i);
            rungs_.push_back(std::move(r));
        }
    }

    // Runs the ladder; fails with the first connect's error, which ends it at once.
    platform::Result<void> run() {
        for (;;) {
            // Finished rungs sort last, so finding one as the minimum means that no rung is left.
            auto next = std::min_element(rungs_.begin(), rungs_.end(), [](const Rung& a, const Rung& b) {
                if ((a.step == Rung::Step::done) != (b.step == Rung::Step::done)) {
                    return b.step == Rung::Step::done;
                }
                return a.next_at < b.next_at;
            });
            if (next == rungs_.end() || next->step == Rung::Step::done) return platform::ok();
            std::this_thread::sleep_until(next->next_at);
            switch (next->step) {
                case Rung::Step::open:
                    if (auto opened = open(*next); !opened) return opened;
                    break;
                case Rung::Step::second:
                    second(*next);
                    break;
                case Rung::Step::ask:
                    ask(*next);
                    break;
                case Rung::Step::done:
                    break;
            }
            // Ends the run although longer rungs may still be waiting; those stay out of the
            // result.
            if (stopped_ || ladder_done(ladder_)) return platform::ok();
        }
    }

    NatLifetimeResult result() const {
        NatLifetimeResult out;
        for (const RungResult& r : ladder_) out.Ladder.push_back(as_json(r));
        const Lifetime lifetime = lifetime_of(ladder_);
        out.LifetimeMinS = lifetime.min_s;
        out.LifetimeMaxS = lifetime.max_s;
        out.SuggestedKeepaliveS = lifetime.suggested_keepalive_s;
        // problem_ is reported just when no rung was measured; with a partial ladder it is left
        // out.
        if (ladder_.empty()) out.Error = problem_.empty() ? "no rung could be measured" : problem_;
        return out;
    }

private:
    static NatRung as_json(const RungResult& r) {
        return NatRung{.IdleS = r.idle_s, .Alive = r.alive, .MappedPort = r.mapped_port};
    }

    std::string peer_address() const { return s_.udp_test_host + ':' + std::to_string(s_.peer_port); }

    // One BIND exchange on the rung's socket, resent once; true when the peer answered.
    bool bind(Rung& r) {
        const std::string request = nat_bind(r.token);
        const Clock::time_point start = Clock::now();
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Set anew for each send, since receive_until has put its own deadline on the socket.
            r.socket->set_deadline(start + s_.exchange_limit);
            r.socket->send(request);
            // The first wait ends at the resend and the second at the limit, both counted from
            // start. The token is the same, so a late reply to the first request still counts in
            // the second wait.
            const Clock::time_point until =
                attempt == 0 ? start + s_.resend_after : start + s_.exchange_limit;
            if (receive_until(*r.socket, until, [&](std::string_view d) {
                    if (auto port = nat_bound_port(d, r.token)) {
                        r.mapped_port = *port;
                        return true;
                    }
                    return false;
                })) {
                r.last_exchange = Clock::now();
                return true;
            }
        }
        return false;
    }

    // Opens the rung's socket and makes its first exchange; fails when the very first connect
    // failed, which ends the run.
    platform::Result<void> open(Rung& r) {
        // Compares addresses, which holds because rungs_ doesn't grow or move after the
        // constructor.
        const bool first = &r == &rungs_.front();
        platform::Result<platform::udp::Socket> dialed = platform::udp::dial(peer_address());
        if (!dialed) {
            r.step = Rung::Step::done;
            if (first) return platform::fail(dialed.error());
            // A later rung's failed connect costs that rung alone; the others go on.
            problem_ = dialed.error();
            return platform::ok();
        }
        r.socket.emplace(std::move(*dialed));
        r.token = randSeq(16);
        if (!bind(r)) {
            r.step = Rung::Step::done;
            r.socket.reset();
            problem_ = "no answer from the test peer on UDP port " + std::to_string(s_.peer_port);
            // A peer that does not reply the first rung will not reply the others.
            if (first) stopped_ = true;
            return platform::ok();
        }
        if (stream_pattern_) {
            r.step = Rung::Step::second;
            r.next_at = r.last_exchange + s_.stream_second_after;
        } else {
            schedule_ask(r);
        }
        return platform::ok();
    }

    // The stream pattern's extra exchange: it renews last_exchange, so the idle time starts after
    // it, and a rung whose peer stays silent is dropped as not measured.
    void second(Rung& r) {
        if (!bind(r)) {
            r.step = Rung::Step::done;
            r.socket.reset();
            return;
        }
        schedule_ask(r);
    }

    void schedule_ask(Rung& r) {
        r.step = Rung::Step::ask;
        r.next_at = r.last_exchange + std::chrono::seconds(r.idle_s);
    }

    // Asks the peer, from a fresh socket, to send to the rung's public address; the rung is
    // alive when that datagram arrives.
    void ask(Rung& r) {
        // Set before anything can return, so the rung isn't chosen again whatever happens below.
        r.step = Rung::Step::done;
        // The rung's own socket must stay quiet, as sending from it would renew the very binding
        // being tested.
        platform::Result<platform::udp::Socket> asker = platform::udp::dial(peer_address());
        AskReply answer = AskReply::none;
        if (asker) {
            const std::string request = nat_ask(r.token);
            for (int attempt = 0; attempt < ask_attempts && answer == AskReply::none; ++attempt) {
                asker->set_deadline(Clock::now() + s_.resend_after);
                asker->send(request);
                receive_until(*asker, Clock::now() + s_.resend_after, [&](std::string_view d) {
                    answer = nat_ask_reply(d, r.token);
                    return answer != AskReply::none;
                });
            }
        } else {
            problem_ = asker.error();
        }
        const Clock::duration wait =
            answer == AskReply::asked ? Clock::duration(s_.alive_wait) : Clock::duration::zero();
        const std::string alive = nat_alive(r.token);
        const bool arrived = receive_until(*r.socket, Clock::now() + wait,
                                           [&](std::string_view d) { return d == alive; });
        r.socket.reset();
        // The datagram alone proves the binding alive, even if the ASKED reply was lost. ASKED
        // without the datagram makes the rung dead. With neither, nothing is known, and the rung
        // stays out of the ladder rather than count as dead.
        if (!arrived && answer != AskReply::asked) {
            if (answer == AskReply::refused) {
                problem_ = "the test peer refused to send to the rungs";
            } else if (asker) {
                problem_ = "no answer from the test peer on UDP port " + std::to_string(s_.peer_port);
            }
            return;  // not measured
        }
        resolve(RungResult{.idle_s = r.idle_s, .alive = arrived, .mapped_port = r.mapped_port});
    }

    void resolve(const RungResult& result) {
        // Rungs can finish out of order, while ladder_done and lifetime_of need rising idle times:
        // a 10 that comes after 5 and 15 goes in before the 15.
        auto at = std::find_if(ladder_.begin(), ladder_.end(),
                               [&](const RungResult& x) { return x.idle_s > result.idle_s; });
        ladder_.insert(at, result);
        if (progress_) {
            w_.write(to_json(as_json(result)) + "\n");
            w_.flush();
        }
    }

    const NatLifetimeSettings& s_;
    const bool stream_pattern_;
    const bool progress_;
    platform::http::ResponseWriter& w_;
    std::vector<Rung> rungs_;
    std::vector<RungResult> ladder_;
    std::string problem_;  // why the last rung could not be measured
    bool stopped_ = false;
};

}  // namespace

platform::http::Handler nat_lifetime(NatLifetimeSettings settings) {
    return one_run_at_a_time([settings = std::move(settings)](platform::http::ResponseWriter& w,
                                                              platform::http::Request& r) {
        const bool stream_pattern = platform::query::value_is(r.raw_query, "pattern", "stream");
        const bool progress = platform::query::value_is(r.raw_query, "stream", "1");
        Ladder ladder(settings, stream_pattern, progress, w);
        // The failure can come from the first rung's connect alone, before any progress line, so
        // the error response is still the first thing written.
        if (const platform::Result<void> ran = ladder.run(); !ran) {
            respond_dial_failure(w, ran.error());
            return;
        }
        // With progress the document is the last of several lines, so it gets a newline as well.
        w.write(to_json(ladder.result()) + (progress ? "\n" : ""));
    });
}

}  // namespace testtool
