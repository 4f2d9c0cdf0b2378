/*
 * Learns from outgoing media answers which sessions exist and tells a caller whether a cookie
 * belongs to a running one. note_answer() decodes an answer, finds or adds the entry for its
 * cookie under the receiving address, and refreshes or closes it. running() reads the same map,
 * and check() wraps it as a callable. One mutex guards the map, the entry count and the prune
 * time, and live() is the shared test of whether an entry still counts.
 */
#include "peer/media_session_board.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "peer/media_cookie.hpp"
#include "wire/rtcp_packet.hpp"

namespace testpeer {
namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;

// The media reflector's own seconds: the steady clock's, as in the cookie's issue second.
std::uint32_t seconds_of(Clock::time_point t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

bool same_cookie(const rtp::Cookie& a, const rtp::Cookie& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

MediaSessionBoard::MediaSessionBoard(std::chrono::seconds session_life, std::chrono::seconds idle_end,
                                     std::size_t max_sessions)
    : session_life_(session_life), idle_end_(idle_end), max_sessions_(max_sessions) {}

bool MediaSessionBoard::live(const Entry& entry, Clock::time_point now) const {
    const std::uint32_t issued = cookie_issued(entry.cookie);
    const std::uint32_t now_s = seconds_of(now);
    // The first test keeps the unsigned subtraction from wrapping when the issue second lies ahead
    // of now. With a life of 60, a cookie issued at 100 is live at 160 and expired at 161.
    const bool expired = now_s < issued || now_s - issued > static_cast<std::uint32_t>(session_life_.count());
    return !entry.closed && !expired && now - entry.last <= idle_end_;
}

void MediaSessionBoard::note_answer(std::string_view answer, const platform::SocketAddress& source,
                                    Clock::time_point now) {
    // Media answers (RTP) and the close's (RTCP) carry the session's cookie; an open's answer
    // is no session yet.
    rtp::Cookie cookie{};
    bool close = false;
    if (rtcp::is_control(answer)) {
        const std::optional<rtcp::Control> control = rtcp::decode(answer);
        if (!control || !std::holds_alternative<rtcp::Close>(*control)) return;
        cookie = std::get<rtcp::Close>(*control).cookie;
        close = true;
    } else {
        const std::optional<rtp::Packet> packet = rtp::decode(answer);
        if (!packet) return;
        cookie = packet->probe.cookie;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Dead entries are swept at most once a second. Between sweeps they still take up places in
    // count_ and in their source's list, so running() has to test live() itself.
    if (now >= next_prune_) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            count_ -= std::erase_if(it->second, [&](const Entry& e) { return !live(e, now); });
            it = it->second.empty() ? sessions_.erase(it) : std::next(it);
        }
        next_prune_ = now + std::chrono::seconds(1);
    }
    std::vector<Entry>& entries = sessions_[platform::ip_key(source.ip)];
    Entry* entry = nullptr;
    // There is no break at a match, so the time taken does not tell the cookie's place in the
    // list.
    for (Entry& e : entries) {
        if (same_cookie(e.cookie, cookie)) entry = &e;
    }
    if (entry == nullptr) {
        // A close makes no entry, and a full board takes no new session even from a source whose
        // oldest could give way. The subscript above may just have made an empty list, which is
        // removed again here.
        if (close || count_ >= max_sessions_) {
            if (entries.empty()) sessions_.erase(platform::ip_key(source.ip));
            return;
        }
        if (entries.size() >= per_source) {  // the oldest gives way
            entries.erase(std::min_element(entries.begin(), entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.last < b.last; }));
            --count_;
        }
        entries.push_back(Entry{cookie, now, false});
        ++count_;
        return;
    }
    // closed is not reset, so a late media answer moves last without reviving a closed entry.
    entry->last = now;
    if (close) entry->closed = true;
}

bool MediaSessionBoard::running(const rtp::Cookie& cookie, const platform::IpAddress& source,
                                Clock::time_point now) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = sessions_.find(platform::ip_key(source));
    if (it == sessions_.end()) return false;
    bool found = false;
    for (const Entry& e : it->second) {
        if (same_cookie(e.cookie, cookie) && live(e, now)) found = true;
    }
    return found;
}

SessionCheck MediaSessionBoard::check() const {
    return [this](const rtp::Cookie& cookie, const platform::IpAddress& source, Clock::time_point now) {
        return running(cookie, source, now);
    };
}

}  // namespace testpeer
