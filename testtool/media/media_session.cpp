/*
 * Runs one media test against a peer over UDP and returns what was sent and what came back.
 * Session::run() goes through an open handshake, the packet stream and a close handshake on the
 * calling thread; a receiver thread runs from before the first request to the end, a sender thread
 * only during the stream. The receiver stores answers under lock_ and wakes the caller through
 * changed_. The open answer must come first, as its cookie goes into the media packets and later
 * answers are checked against it. The hooks are called on the calling thread without lock_ held.
 */
#include "testtool/media/media_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include "platform/deadline_sleep.hpp"
#include "platform/thread_priority.hpp"
#include "platform/udp_dscp.hpp"
#include "platform/udp_receive_time.hpp"
#include "testtool/media/media_phases.hpp"
#include "testtool/media/media_stream.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace testtool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto reply_wait = 3s;       // from the start: the open reply; from t0: a media reply
constexpr auto open_retry = 250ms;
constexpr auto row_lag = 1s;          // a second's row is told this long after its end
constexpr auto first_send_lead = 5ms;
constexpr auto min_tail = 500ms;      // the wait for late replies after the last send
constexpr auto max_tail = 2s;
constexpr auto close_retry = 200ms;
constexpr int close_tries = 5;
constexpr auto receive_slice = 50ms;
constexpr std::size_t receive_buffer = 2048;

std::uint32_t random_u32() {
    static thread_local std::random_device device;
    return device();
}

// Keeps references to the socket and the hooks, so both must outlive it. run() moves the results
// out, so an object serves one run.
class Session {
public:
    Session(platform::udp::Socket& socket, const MediaRequest& request, const std::string& peer,
            const MediaSessionHooks& hooks)
        : socket_(socket), request_(request), peer_(peer), hooks_(hooks), base_(Clock::now()) {
        run_.record.ptime_ms = request.ptime_ms;
        // Full size from the start, so the sender thread writes each packet's slot by index and
        // the vector never grows while threads run.
        run_.lateness_ms.assign(request.packets(), 0);
        // The random starts and the nonce let take() tell the answer to this stream's open request
        // from a stray one.
        rtp_.ssrc = random_u32();
        rtp_.sequence = static_cast<std::uint16_t>(random_u32());
        rtp_.timestamp = random_u32();
        nonce_ = random_u32();
    }

    MediaRun run() {
        // Started first, so that the answer to the first open request finds a reader.
        std::thread receiver([this] { receive_loop(); });
        if (open()) {
            stream();
            close();
            // The rows not told yet, from all that is known now.
            const int rows = media::seconds_spanned(sent_, request_.ptime_ms);
            tell_rows_due(Clock::time_point::min(), next_row_, rows);
        }
        // The receiver looks at the flag between waits of one receive_slice, so the join is short.
        // run_ can be moved out only after it, as the receiver writes to it.
        stop_receiving_ = true;
        receiver.join();
        run_.record.sent = sent_;
        return std::move(run_);
    }

private:
    std::int64_t ns_since_base(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t - base_).count();
    }

    bool stop_requested() const { return hooks_.should_stop && hooks_.should_stop(); }

    std::uint64_t sent_ns_now() const { return static_cast<std::uint64_t>(ns_since_base(Clock::now())); }

    // A failed send shows as a missing answer.
    void send_open() {
        socket_.send(rtcp::encode(rtcp::Open{.ssrc = rtp_.ssrc,
                                             .nonce = nonce_,
                                             .first_sequence = rtp_.sequence,
                                             .first_timestamp = rtp_.timestamp,
                                             .agent_sent_ns = sent_ns_now()},
                                  rtcp::agent_cname));
    }

    // With the sender report of the stream as sent: packets and their payload octets.
    void send_close() {
        // Read once, so that timestamp, packets, octets and sent agree. The timestamp is the one
        // the next packet would have had.
        const std::uint32_t sent = sent_;
        socket_.send(rtcp::encode(rtcp::Close{.ssrc = rtp_.ssrc,
                                              .rtp_timestamp = rtp_.timestamp + sent * rtp::samples_per_packet(request_.ptime_ms),
                                              .packets = sent,
                                              .octets = static_cast<std::uint32_t>(sent * (request_.size - rtp::header_size)),
                                              .cookie = cookie_,
                                              .sent = sent,
                                              .agent_sent_ns = sent_ns_now()},
                                  rtcp::agent_cname));
    }

    // Waits for the predicate (under the lock) until the deadline; true when it holds.
    template <typename Pred>
    bool wait_until(Clock::time_point deadline, Pred pred) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_until(hold, deadline, pred);
    }

    // Repeats the request every 250 ms until the answer is in, about 12 times in the 3 s when none
    // comes. A stop request ends it without an error text.
    bool open() {
        const Clock::time_point deadline = base_ + reply_wait;
        int tries = 0;
        while (Clock::now() < deadline && !stop_requested()) {
            send_open();
            ++tries;
            if (wait_until(std::min(Clock::now() + open_retry, deadline), [this] { return opened_; })) {
                return true;
            }
        }
        if (!stop_requested()) {
            run_.error = "no answer from the test peer at " + peer_ + " to " + std::to_string(tries) +
                         " open requests within 3 s: UDP to port " + std::to_string(request_.port) +
                         " is blocked on the way, or the test peer is down";
        }
        return false;
    }

    void send_loop(Clock::time_point t0) {
        platform::raise_thread_priority_for_media();
        platform::DeadlineSleeper sleeper;
        const std::uint32_t packets = request_.packets();
        const auto ptime = std::chrono::milliseconds(request_.ptime_ms);
        rtp::Probe p;
        p.cookie = cookie_;
        for (std::uint32_t i = 0; i < packets && !stop_sending_; ++i) {
            // Due times are counted from t0, not from the last send, so a late packet does not
            // shift those after it: at 20 ms, packet 50 is due at t0 + 1000 ms whatever happened
            // before.
            const Clock::time_point due = t0 + i * ptime;
            sleeper.sleep_until(due);
            // The flag may have been set during the sleep; without this test one more packet would
            // go out.
            if (stop_sending_) break;
            p.rtp = rtp_;
            p.rtp.marker = i == 0;
            // The 16-bit number wraps: from 65530, packet 10 gets 4. agent_seq does not wrap, so
            // answers are matched by that.
            p.rtp.sequence = static_cast<std::uint16_t>(rtp_.sequence + i);
            p.rtp.timestamp = rtp_.timestamp + i * rtp::samples_per_packet(request_.ptime_ms);
            p.agent_seq = i;
            sent_ = i + 1;  // before the send: its reply may come back at once
            const Clock::time_point now = Clock::now();
            p.agent_sent_ns = static_cast<std::uint64_t>(ns_since_base(now));
            std::string datagram = rtp::encode(p, request_.size);
            rtp::put_dscp_field(datagram, rtp::offset::wanted_dscp, request_.dscp);
            socket_.send(datagram);
            // now was taken before the packet was encoded, so this is the lateness of the wake-up,
            // without the cost of building and sending.
            run_.lateness_ms[i] = std::chrono::duration<double, std::milli>(now - due).count();
        }
        {
            // Set under the lock, or the notification could fall between the waiter's test and its
            // sleep and be missed until that wait runs out.
            std::lock_guard<std::mutex> hold(lock_);
            sending_done_ = true;
            last_send_ = Clock::now();
        }
        changed_.notify_all();
    }

    std::optional<bool> loaded(int t) {
        if (!hooks_.start_load) return std::nullopt;
        std::lock_guard<std::mutex> hold(lock_);
        return media::second_loaded(t, run_.loaded_from, request_.ptime_ms);
    }

    // A copy, so that live_row() works without lock_ and does not hold up the receiver. sent_ is
    // put in because the record gets its own count only at the end of run().
    media::RunRecord snapshot() {
        std::lock_guard<std::mutex> hold(lock_);
        media::RunRecord r = run_.record;
        r.sent = sent_;
        return r;
    }

    // Tells each row up to last_row whose time (row_lag after its second's end) has come.
    void tell_rows_due(Clock::time_point t0, int& next_row, int last_row) {
        // Row 1 is due 2 s after t0: its second ends at 1 s and row_lag adds another. After a
        // delay the loop tells several rows in turn.
        while (next_row <= last_row &&
               (t0 == Clock::time_point::min() || Clock::now() >= t0 + next_row * 1s + row_lag)) {
            if (hooks_.on_second) hooks_.on_second(media::live_row(snapshot(), next_row), loaded(next_row));
            ++next_row;
        }
    }

    // Starts the sender and then waits for whatever is due next: a row, the check for a first
    // answer, or the start of the load. The loop ends when sending is done, on a stop request, or
    // when no answer has come 3 s after t0.
    void stream() {
        const Clock::time_point t0 = Clock::now() + first_send_lead;
        const int rows = media::seconds_spanned(request_.packets(), request_.ptime_ms);
        int& next_row = next_row_;
        bool checked = false;
        bool load_due = static_cast<bool>(hooks_.start_load);
        bool load_running = false;
        std::thread sender([this, t0] { send_loop(t0); });
        for (;;) {
            Clock::time_point wake = t0 + next_row * 1s + row_lag;
            if (!checked) wake = std::min(wake, t0 + reply_wait);
            if (load_due) wake = std::min(wake, t0 + hooks_.load_after);
            wake = std::min(wake, Clock::now() + 250ms);  // to notice a browser that left
            if (wait_until(wake, [this] { return sending_done_; })) break;
            if (stop_requested()) {
                stop_sending_ = true;
                break;
            }
            if (!checked && Clock::now() >= t0 + reply_wait) {
                checked = true;
                if (!answered()) {
                    stop_sending_ = true;
                    break;
                }
            }
            if (load_due && Clock::now() >= t0 + hooks_.load_after) {
                // Cleared first, so the load is tried once, whether it starts or not.
                load_due = false;
                // However long this call takes, packets keep going out, as the sender has its own
                // thread.
                load_running = hooks_.start_load(cookie_);
                if (load_running) {
                    std::lock_guard<std::mutex> hold(lock_);
                    // The count of packets so far is also the number of the next one: with 260
                    // sent, packets 0 to 259 are out and 260 is the first under the load.
                    run_.loaded_from = sent_.load();
                }
            }
            tell_rows_due(t0, next_row, rows);
        }
        sender.join();
        // After the join, so the load lasts until the stream's last packet is out.
        if (load_running && hooks_.stop_load) hooks_.stop_load();
        if (!answered()) {
            no_media_reply_ = true;
            return;
        }
        // Late replies: twice the longest round trip so far, within bounds.
        const Clock::time_point tail_end = last_send_ + std::clamp<Clock::duration>(2 * longest_rtt(), min_tail, max_tail);
        // A longest round trip of 400 ms gives a wait of 800 ms after the last send, 100 ms gives
        // 500 ms, and 1.5 s gives 2 s. The short naps let due rows and a stop request through.
        while (Clock::now() < tail_end && !stop_requested()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(tail_end - Clock::now(), 100ms));
            tell_rows_due(t0, next_row, std::min(rows, media::seconds_spanned(sent_, request_.ptime_ms)));
        }
    }

    // Makes up to 5 requests 200 ms apart, so it takes about 1 s at most. An error is worded only
    // if stream() saw no answer; the peer's totals then tell the cases apart: it received some
    // packets, it received none, or it did not answer the close request either.
    void close() {
        for (int i = 0; i < close_tries && !stop_requested(); ++i) {
            send_close();
            if (wait_until(Clock::now() + close_retry, [this] { return run_.record.totals.has_value(); })) {
                break;
            }
        }
        if (!no_media_reply_) return;
        const std::string sent = std::to_string(sent_);
        std::lock_guard<std::mutex> hold(lock_);
        if (run_.record.totals && run_.record.totals->received > 0) {
            run_.error = "the test peer at " + peer_ + " received " +
                         std::to_string(run_.record.totals->received) + " of the " + sent +
                         " packets sent in 3 s, but none of its answers came back: UDP from the test peer to this computer is blocked on the way";
        } else if (run_.record.totals) {
            run_.error = "the test peer at " + peer_ + " answered the open request, but received none of the " + sent +
                         " packets sent in 3 s";
        } else {
            run_.error = "the test peer at " + peer_ + " answered the open request, but none of the " + sent +
                         " packets sent in 3 s came back, nor an answer to the close request";
        }
    }

    bool answered() {
        std::lock_guard<std::mutex> hold(lock_);
        return !run_.record.replies.empty();
    }

    Clock::duration longest_rtt() {
        std::lock_guard<std::mutex> hold(lock_);
        std::int64_t longest = 0;
        for (const media::Reply& r : run_.record.replies) {
            // The time away less the peer's hold: sent at 0 ms, back at 50 and held for 10 makes
            // 40. Each inner difference stays within one clock, so the two clocks need not agree.
            longest = std::max(longest, media::ns_between(media::ns_between(r.agent_received, r.agent_sent),
                                                          media::ns_between(r.peer_sent, r.peer_received)));
        }
        // Within bounds before it is doubled: the times are the peer's word.
        return std::chrono::nanoseconds(std::clamp<std::int64_t>(longest, 0, 10'000'000'000));
    }

    void receive_loop() {
        // Where the system does not stamp arrivals, the time is taken when this thread reads.
        platform::raise_thread_priority_for_media();
        std::string buffer(receive_buffer, '\0');
        while (!stop_receiving_) {
            const platform::Result<std::optional<platform::udp::MarkedDatagram>> got =
                platform::udp::receive_marked(socket_, buffer.data(), buffer.size(), receive_slice);
            if (!got) {
                // An error that persists (such as a network gone down) must not spin.
                std::this_thread::sleep_for(receive_slice);
                continue;
            }
            if (!*got || (*got)->datagram.truncated) continue;
            const std::string_view datagram(buffer.data(), (*got)->datagram.count);
            // Control packets are sorted out first, whatever their size. A media answer must have
            // exactly the size that send_loop() gave its packets; other datagrams are dropped.
            if (rtcp::is_control(datagram)) {
                if (const std::optional<rtcp::Control> control = rtcp::decode(datagram)) take(*control);
            } else if (datagram.size() == request_.size) {
                if (const std::optional<rtp::Packet> packet = rtp::decode(datagram)) {
                    take(*packet, ns_since_base((*got)->datagram.arrived), (*got)->dscp,
                         rtp::dscp_field(datagram, rtp::offset::received_dscp));
                }
            }
        }
    }

    // The open answer echoes what this stream's open request said; the close answer, the
    // packets sent.
    void take(const rtcp::Control& control) {
        {
            // The inner scope releases lock_ before the notification, so the woken thread need not
            // wait for it. A rejected answer returns from inside and wakes nobody.
            std::lock_guard<std::mutex> hold(lock_);
            if (const auto* open = std::get_if<rtcp::Open>(&control)) {
                // The first matching answer is kept; repeats, which resent requests can bring,
                // change nothing.
                if (opened_ || open->nonce != nonce_ || open->first_sequence != rtp_.sequence ||
                    open->first_timestamp != rtp_.timestamp) {
                    return;
                }
                cookie_ = open->cookie;
                peer_ssrc_ = open->ssrc;
                opened_ = true;
            } else {
                const auto& close = std::get<rtcp::Close>(control);
                // sent_ no longer changes once close requests go out, so an answer that names
                // another count does not belong to them. Totals already stored are not replaced.
                if (!opened_ || close.cookie != cookie_ || close.ssrc != peer_ssrc_ || close.sent != sent_ ||
                    run_.record.totals) {
                    return;
                }
                run_.record.totals = media::PeerTotals{
                    .received = close.peer_received,
                    .answered = close.peer_answered,
                    .map = close.peer_map,
                };
            }
        }
        changed_.notify_all();
    }

    // A media answer of the peer's stream; nobody waits for single answers.
    // dscp: what the answer arrived with; at_peer: what the peer says the packet arrived with.
    void take(const rtp::Packet& p, std::int64_t arrived_ns, std::optional<int> dscp, std::optional<int> at_peer) {
        std::lock_guard<std::mutex> hold(lock_);
        // opened_ is tested first, as the cookie and the ssrc are not set before it. An agent_seq
        // not below sent_ names a packet that has not gone out, which is why the sender raises
        // sent_ before each send.
        if (!opened_ || p.probe.cookie != cookie_ || p.probe.rtp.ssrc != peer_ssrc_ || p.probe.agent_seq >= sent_) {
            return;
        }
        run_.down_dscp.add(dscp);
        run_.up_dscp.add(at_peer);
        // Repeats are kept too: a second answer to the same packet becomes another entry.
        run_.record.replies.push_back(media::Reply{
            .agent_seq = p.probe.agent_seq,
            .agent_sent = static_cast<std::int64_t>(p.probe.agent_sent_ns),
            .peer_received = static_cast<std::int64_t>(p.reflection.peer_received_ns),
            .peer_sent = static_cast<std::int64_t>(p.reflection.peer_received_ns + p.reflection.peer_hold_ns),
            .peer_seq = p.reflection.peer_seq,
            .peer_count = p.reflection.peer_count,
            .peer_map = p.reflection.peer_map,
            .agent_received = arrived_ns,
        });
    }

    platform::udp::Socket& socket_;
    const MediaRequest request_;
    const std::string peer_;
    const MediaSessionHooks& hooks_;
    const Clock::time_point base_;
    rtp::Header rtp_;
    std::uint32_t nonce_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_ (written by the receiver, read by the others):
    bool opened_ = false;
    rtp::Cookie cookie_{};  // these two fixed once opened_ is set, then read without the lock
    std::uint32_t peer_ssrc_ = 0;
    bool sending_done_ = false;
    Clock::time_point last_send_;
    MediaRun run_;          // record.replies and record.totals under lock_

    std::atomic<std::uint32_t> sent_{0};
    std::atomic<bool> stop_sending_{false};
    std::atomic<bool> stop_receiving_{false};
    // Used only by the calling thread, as is next_row_, so neither needs the lock.
    bool no_media_reply_ = false;
    int next_row_ = 1;  // the next second whose row is told
};

}  // namespace

MediaRun run_media_session(platform::udp::Socket& socket, const MediaRequest& request,
                           const std::string& peer, const MediaSessionHooks& hooks) {
    return Session(socket, request, peer, hooks).run();
}

}  // namespace testtool
