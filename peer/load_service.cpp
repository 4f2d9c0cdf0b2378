/*
 * Runs the threads of the load service: an accept loop for each listener, one for logging if asked
 * for, and one for each connection the book lets in. A connection goes through handle, which reads
 * the header, checks the session and sends a status, and then carry, which moves bulk bytes one
 * way while pace bills them. lock_ guards the book and the counts, threads_lock_ the set of
 * connection threads. The loops of these threads poll stopping_, which is how stop ends them.
 */
#include "peer/load_service.hpp"

#include <array>
#include <cstdio>

#include "platform/log.hpp"

namespace testpeer {
namespace {

namespace load = testtool::load;
using namespace std::chrono_literals;

constexpr std::size_t chunk_size = 262144;
// A connection whose agent takes or gives nothing for this long ends.
constexpr auto stall_limit = 10s;

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    // A GB is 1e9 bytes here, so a total under 50 million bytes prints as 0.0 GB.
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// Bulk bytes that no link compresses: a fixed pseudo-random pattern.
const std::array<char, chunk_size>& bulk_pattern() {
    // Built on first use; the language makes concurrent first callers wait, and after that the
    // connections share it read-only.
    static const std::array<char, chunk_size> pattern = [] {
        std::array<char, chunk_size> p{};
        // The seed must not be zero, since the shifts and xors below would turn zero into zero for
        // ever.
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (char& c : p) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x & 0xFF);
        }
        return p;
    }();
    return pattern;
}

}  // namespace

std::string load_counts_text(const LoadCounts& c) {
    return "load: connections " + std::to_string(c.loads) + ", refused " + std::to_string(c.refused) +
           ", no session " + std::to_string(c.no_session) + ", limited " + std::to_string(c.limited) +
           ", up " + gigabytes(c.bytes_up) + ", down " + gigabytes(c.bytes_down);
}

LoadService::LoadService(LoadSettings settings, SessionCheck check)
    : settings_(settings), check_(std::move(check)), book_(settings.limits) {}

LoadService::~LoadService() { stop(); }

// Call this before start(): a listener added later gets no accept thread.
platform::Result<platform::SocketAddress> LoadService::listen(const platform::IpAddress& address) {
    platform::Result<platform::tcp::Listener> listener = platform::tcp::listen({address, settings_.port});
    if (!listener) return platform::fail(listener.error());
    const platform::SocketAddress bound = listener->address();
    listeners_.push_back(std::move(*listener));
    return bound;
}

LoadCounts LoadService::counts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

void LoadService::start(std::optional<std::chrono::seconds> log_every) {
    for (platform::tcp::Listener& listener : listeners_) {
        accepters_.emplace_back([this, &listener] { accept_loop(listener); });
    }
    if (!log_every) return;
    // Kept among the accept threads so that stop() joins it too.
    accepters_.emplace_back([this, every = *log_every] {
        LoadCounts logged;
        Clock::time_point next = Clock::now() + every;
        while (!stopping_) {
            // Naps briefly instead of sleeping the whole interval, so that stop() need not wait
            // for it.
            std::this_thread::sleep_for(200ms);
            if (Clock::now() < next) continue;
            next = Clock::now() + every;
            const LoadCounts now = counts();
            // The first comparison is with all zeros, so a service without traffic logs nothing.
            if (now == logged) continue;
            logged = now;
            platform::log::line(load_counts_text(logged));
        }
    });
}

void LoadService::stop() {
    stopping_ = true;
    // The accept threads go first, so that no new connection starts while the loop below waits for
    // the set to empty. After a call to stop(), the one from the destructor finds nothing left to
    // join.
    for (std::thread& t : accepters_) t.join();
    accepters_.clear();
    // Each connection sees the flag within check_every.
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(threads_lock_);
            connections_.reap();
            if (connections_.size() == 0) break;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void LoadService::accept_loop(platform::tcp::Listener& listener) {
    Clock::time_point next_prune = Clock::now();
    while (!stopping_) {
        // The timeout lets the loop see stopping_ and prune the book even when nobody connects.
        std::optional<platform::tcp::Stream> stream = listener.accept(200ms);
        const Clock::time_point now = Clock::now();
        if (now >= next_prune) {
            std::lock_guard<std::mutex> hold(lock_);
            book_.prune(now);
            next_prune = now + 1s;
        }
        if (!stream) continue;
        const platform::IpAddress source = stream->peer_address().ip;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The place is booked before the connection's thread exists, so a burst of accepts
            // cannot run ahead of the limits.
            if (!book_.open_connection(source, now)) {
                ++counts_.refused;
                continue;  // closed at once, nothing sent
            }
        }
        std::lock_guard<std::mutex> hold(threads_lock_);
        connections_.start([this, source, s = std::move(*stream)]() mutable {
            // handle takes the stream over and has destroyed it by the time it returns, so the
            // place is given back only after that.
            handle(std::move(s));
            std::lock_guard<std::mutex> held(lock_);
            book_.close_connection(source);
        });
    }
}

void LoadService::handle(platform::tcp::Stream stream) {
    const platform::IpAddress source = stream.peer_address().ip;
    const Clock::time_point deadline = Clock::now() + settings_.header_time;
    std::array<char, load::header_size> header{};
    std::size_t have = 0;
    while (have < header.size() && !stopping_) {
        // Waits in slices of check_every to notice stopping_. One deadline covers the whole
        // header, so bytes that trickle in do not extend it.
        const auto got = stream.receive_until(header.data() + have, header.size() - have,
                                              std::min(deadline, Clock::now() + settings_.check_every));
        // An error or zero bytes ends the reading; an empty optional only means that the slice ran
        // out.
        if (!got || (*got && **got == 0)) break;
        if (*got) {
            have += **got;
        } else if (Clock::now() >= deadline) {
            break;
        }
    }
    // A header cut short by the deadline, the other end or stop() takes the same way out as one
    // without a session.
    const std::optional<load::Header> parsed =
        have == header.size() ? load::decode_header({header.data(), header.size()}) : std::nullopt;
    const Clock::time_point now = Clock::now();
    if (!parsed || !check_(parsed->cookie, source, now)) {
        std::lock_guard<std::mutex> hold(lock_);
        ++counts_.no_session;
        return;  // nothing sent
    }
    Clock::time_point ends{};
    load::Status status;
    {
        std::lock_guard<std::mutex> hold(lock_);
        status = book_.start_load(parsed->cookie, source, now, ends);
        ++(status == load::Status::accepted ? counts_.loads : counts_.limited);
    }
    // A limited connection is told its status as well. If the send fails after acceptance, the
    // session's place stays used.
    if (!stream.send_all(load::encode_reply(status), now + settings_.header_time)) return;
    if (status == load::Status::accepted) carry(stream, *parsed, ends);
}

void LoadService::pace(const platform::IpAddress& source, std::size_t bytes, bool down) {
    Clock::duration wait;
    {
        std::lock_guard<std::mutex> hold(lock_);
        (down ? counts_.bytes_down : counts_.bytes_up) += bytes;
        // Bytes are billed after they have moved, so the wait pays off a debt and holds back the
        // next chunk, not this one.
        wait = book_.take_bytes(source, static_cast<double>(bytes), Clock::now());
    }
    // Slept with the lock released, so that one slowed mover does not hold up the rest. For an
    // upload the pause leaves data unread, and TCP flow control then slows the sender.
    if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
}

void LoadService::carry(platform::tcp::Stream& stream, const load::Header& header, Clock::time_point ends) {
    const platform::IpAddress source = stream.peer_address().ip;
    const bool down = header.direction == load::Direction::down;
    const std::array<char, chunk_size>& pattern = bulk_pattern();
    // Uploaded bytes land here and are overwritten unread; the buffer takes 256 KiB of the
    // thread's stack.
    std::array<char, chunk_size> sink{};
    Clock::time_point next_check = Clock::now() + settings_.check_every;
    Clock::time_point progress = Clock::now();
    std::size_t offset = 0;  // into the pattern, for a partial send
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        if (now >= ends || now - progress > stall_limit) break;
        if (now >= next_check) {
            // The session is checked again at intervals, so load stops soon after its session
            // does, even if time is left.
            if (!check_(header.cookie, source, now)) break;
            next_check = now + settings_.check_every;
        }
        // Neither call below is asked to wait past the next check or the end of the load time, so
        // both are noticed even when no bytes move.
        const Clock::time_point wait_until = std::min(next_check, ends);
        std::size_t n = 0;
        if (down) {
            const platform::Result<std::size_t> sent =
                stream.send_some(pattern.data() + offset, pattern.size() - offset, wait_until);
            if (!sent) break;
            n = *sent;
            // After a send of 100000 bytes the next one offers the remaining 162144. The modulo
            // takes a finished pattern back to 0, so the length offered is never zero.
            offset = (offset + n) % pattern.size();
        } else {
            const auto got = stream.receive_until(sink.data(), sink.size(), wait_until);
            if (!got || (*got && **got == 0)) break;
            n = got->value_or(0);
        }
        // Without bytes, progress keeps its old time, which is what lets stall_limit run out.
        if (n == 0) continue;
        progress = Clock::now();
        pace(source, n, down);
    }
}

}  // namespace testpeer
