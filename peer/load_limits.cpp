/*
 * Does the arithmetic of the load limits, with the time passed in by the caller. A connection is
 * counted for its source by open_connection, charged to a media session by start_load and billed
 * for its bytes by take_bytes; close_connection gives back only the first of these.
 */
#include "peer/load_limits.hpp"

#include <algorithm>

namespace testpeer {
namespace {

double bytes_per_second(double mbps) { return mbps * 1e6 / 8; }

// A fiftieth of a second at the rate, and at least a few of the movers' chunks.
double burst_of(double mbps) { return std::max(bytes_per_second(mbps) / 50, 4.0 * 65536); }

}  // namespace

platform::IpKey load_source_key(const platform::IpAddress& ip) {
    platform::IpKey key = platform::ip_key(ip);
    // Byte 0 tells the family and the address follows, so the zeros start at index 9, after the 8
    // bytes of the /64.
    if (ip.v6 && !ip.is_v4_like()) std::fill(key.begin() + 1 + 8, key.end(), 0);
    return key;
}

Clock::duration ByteBudget::take(double bytes, Clock::time_point now) {
    // A bucket not used before has no earlier time to refill from; it starts full.
    if (updated_ != Clock::time_point{}) {
        const double elapsed = std::chrono::duration<double>(std::max(now - updated_, Clock::duration::zero())).count();
        level_ = std::min(burst_, level_ + elapsed * rate_);
    }
    updated_ = now;
    // The level may go below zero: at 12.5 million bytes a second and a level of 262144, taking
    // 524288 leaves -262144 and asks for a wait of about 21 ms.
    level_ -= bytes;
    if (level_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-level_ / rate_));
}

bool ByteBudget::rested(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(std::max(now - updated_, Clock::duration::zero())).count();
    return level_ + elapsed * rate_ >= burst_;
}

LoadBook::LoadBook(LoadLimits limits)
    : limits_(limits), opens_(limits.opens),
      total_(bytes_per_second(limits.total_mbps), burst_of(limits.total_mbps)) {}

bool LoadBook::open_connection(const platform::IpAddress& source, Clock::time_point now) {
    const platform::IpKey key = load_source_key(source);
    platform::IpAddress as_key;  // the rate limiter keys by address: give it the /64
    as_key.v6 = key[0] == 6;
    std::copy(key.begin() + 1, key.end(), as_key.bytes.begin());
    const auto found = open_.find(key);
    const std::size_t open = found == open_.end() ? 0 : found->second;
    // The rate limiter is asked last, so a connection refused by either count never reaches it.
    if (open_total_ >= limits_.connections_total || open >= limits_.connections_per_source ||
        !opens_.allow(as_key, now)) {
        return false;
    }
    ++open_[key];
    ++open_total_;
    return true;
}

void LoadBook::close_connection(const platform::IpAddress& source) {
    const auto found = open_.find(load_source_key(source));
    if (found == open_.end()) return;
    // The entry goes with the source's last connection; prune relies on this when it takes a key
    // in open_ to mean an open connection.
    if (--found->second == 0) open_.erase(found);
    --open_total_;
}

testtool::load::Status LoadBook::start_load(const testtool::rtp::Cookie& cookie, const platform::IpAddress& source,
                                            Clock::time_point now, Clock::time_point& ends) {
    using testtool::load::Status;
    SessionKey key{};
    // The whole address goes into the key, not the /64, so two hosts of one /64 have separate
    // sessions even with the same cookie.
    const platform::IpKey ip = platform::ip_key(source);
    std::copy(ip.begin(), ip.end(), key.begin());
    std::copy(cookie.begin(), cookie.end(), key.begin() + ip.size());
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
        // A full table is pruned at once; if nothing is old enough to go, a new session is told
        // busy while known ones carry on.
        if (sessions_.size() >= limits_.max_sessions) prune(now);
        if (sessions_.size() >= limits_.max_sessions) return Status::busy;
        it = sessions_.emplace(key, Session{now, 0}).first;
    }
    Session& s = it->second;
    // The time runs from the session's first connection: with 60 s, one that joins after 45 s gets
    // 15 s.
    ends = s.first + limits_.session_time;
    if (now >= ends) return Status::time_over;
    if (s.connections >= limits_.connections_per_session) return Status::session_full;
    // Never counted down, so a connection that ends does not free a place in its session.
    ++s.connections;
    return Status::accepted;
}

Clock::duration LoadBook::take_bytes(const platform::IpAddress& source, double bytes, Clock::time_point now) {
    const platform::IpKey key = load_source_key(source);
    auto it = budgets_.find(key);
    if (it == budgets_.end()) {
        it = budgets_.emplace(key, ByteBudget(bytes_per_second(limits_.source_mbps), burst_of(limits_.source_mbps)))
                 .first;
    }
    // Both budgets are charged, whichever is tighter, and the longer wait satisfies both.
    return std::max(it->second.take(bytes, now), total_.take(bytes, now));
}

void LoadBook::prune(Clock::time_point now) {
    // A session is kept a while past its load time, so that its cookie cannot start anew.
    std::erase_if(sessions_, [&](const auto& entry) {
        return now - entry.second.first > limits_.session_time + std::chrono::seconds(60);
    });
    std::erase_if(budgets_, [&](const auto& entry) {
        // A new budget starts full, so forgetting a rested one changes nothing for its source.
        return !open_.contains(entry.first) && entry.second.rested(now);
    });
    opens_.prune(now);
}

}  // namespace testpeer
