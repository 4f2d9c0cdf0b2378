/*
 * Answers media datagrams and keeps the sessions behind them. A datagram is decoded, held against
 * its source's rate and then split: an open gets a cookie and leaves no session, while media and
 * close look up a session by source and cookie. The first media packet with a valid cookie creates
 * the session, and later ones update the counts and the window of received sequences that the
 * answers report. Sessions live in three structures that must change together: sessions_, table_
 * and keys_.
 */
#include "peer/media_reflector.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <variant>

#include "peer/media_answer.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace testpeer {
namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
using namespace std::chrono_literals;

std::uint64_t ns_of(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::uint32_t hold_ns(Clock::time_point received, Clock::time_point now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - received).count();
    // Clamped to 32 bits, so a hold beyond about 4.29 s is reported as the maximum and a negative
    // one as 0.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ns, 0, 0xFFFFFFFF));
}

}  // namespace

std::string media_counts_text(const MediaCounts& c) {
    const std::uint64_t dropped = c.invalid + c.cookie + c.session_limit + c.rate_limit + c.cap;
    return "media: opened " + std::to_string(c.opened) + ", sessions " + std::to_string(c.sessions) +
           ", answered " + std::to_string(c.answered) + ", dropped " + std::to_string(dropped) +
           " (invalid " + std::to_string(c.invalid) + ", cookie " + std::to_string(c.cookie) +
           ", sessions " + std::to_string(c.session_limit) + ", rate limit " +
           std::to_string(c.rate_limit) + ", cap " + std::to_string(c.cap) + ")";
}

// Slides a 64-packet window. After 10 and then 12 the window is 0b101; a late 11 makes it 0b111. A
// duplicate sets a bit already set, and a packet 64 or more behind the highest is ignored.
void MediaReflector::Session::note(std::uint32_t seq) {
    if (!any) {
        any = true;
        highest = seq;
        window = 1;
    } else if (seq > highest) {
        const std::uint32_t shift = seq - highest;
        // Shifting a 64-bit value by 64 or more is undefined in C++, so a large jump starts the
        // window afresh.
        window = shift >= 64 ? 1 : (window << shift) | 1;
        highest = seq;
    } else if (highest - seq < 64) {
        window |= std::uint64_t{1} << (highest - seq);
    }
}

// Reports which packets before seq arrived, bit j standing for seq - 1 - j. With 10 and 12
// received, seq 12 gives 0b10: 11 is missing and 10 is there.
std::uint32_t MediaReflector::Session::map_before(std::uint32_t seq) const {
    std::uint32_t map = 0;
    if (!any) return map;
    for (std::uint32_t j = 0; j < rtp::map_bits && j < seq; ++j) {
        const std::uint32_t x = seq - 1 - j;
        // The close's count can lie past the highest sequence received; such packets, and those
        // older than the window, are left as not received.
        if (x > highest || highest - x >= 64) continue;
        if ((window >> (highest - x)) & 1U) map |= std::uint32_t{1} << j;
    }
    return map;
}

std::size_t MediaReflector::KeyHash::operator()(const SessionKey& k) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

MediaReflector::MediaReflector(MediaSettings settings)
    : settings_(settings),
      per_source_({.per_second = settings.packets_per_source,
                   .burst = settings.packets_per_source,
                   .max_sources = 100000}),
      budget_(settings.packets_total),
      table_({.capacity = settings.max_sessions,
              .per_source = settings.sessions_per_source,
              .min_share = 1}) {}

std::uint32_t MediaReflector::seconds(Clock::time_point t) const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

bool MediaReflector::expired(std::uint32_t issued_s, Clock::time_point now) const {
    const std::uint32_t now_s = seconds(now);
    // The first test also keeps the unsigned subtraction from wrapping. With a life of 65 s, a
    // cookie issued at second 100 holds through second 165 and is expired at 166.
    return now_s < issued_s ||
           now_s - issued_s > static_cast<std::uint32_t>(settings_.session_life.count());
}

// Removes a session from all three structures. sessions_ comes last because the id is read from
// its entry.
void MediaReflector::end(std::unordered_map<SessionKey, Session, KeyHash>::iterator it) {
    table_.remove(it->second.id);
    keys_.erase(it->second.id);
    sessions_.erase(it);
}

void MediaReflector::prune(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session& s = it->second;
        const bool over = expired(s.issued_s, now) || now - s.last > settings_.idle_end ||
                          (s.closed && now - *s.closed > settings_.closed_end);
        if (over) {
            // The iterator moves on before the entry is erased, since erasing invalidates only the
            // iterator to that entry.
            end(it++);
        } else {
            ++it;
        }
    }
    per_source_.prune(now);
    budget_.prune(now);
}

std::optional<std::string> MediaReflector::on_datagram(std::string_view datagram,
                                                       const platform::SocketAddress& source,
                                                       Clock::time_point received) {
    // Open and close are RTCP, media RTP, on the one port as RFC 5761 tells them apart.
    std::optional<rtcp::Control> control;
    std::optional<rtp::Packet> packet;
    if (rtcp::is_control(datagram)) {
        control = rtcp::decode(datagram);
    } else {
        packet = rtp::decode(datagram);
    }
    if (!control && !packet) {
        ++counts_.invalid;
        return std::nullopt;
    }
    // Comes after decoding, so undecodable datagrams count as invalid and do not use up the
    // source's packets.
    if (!per_source_.allow(source.ip, received)) {
        ++counts_.rate_limit;
        return std::nullopt;
    }
    // Sweeps at most once a second, driven by arriving datagrams, so the cost of walking the table
    // is not paid for each packet.
    if (received >= next_prune_) {
        prune(received);
        next_prune_ = received + 1s;
    }

    const rtcp::Close* close = control ? std::get_if<rtcp::Close>(&*control) : nullptr;
    if (control && close == nullptr) {
        if (!budget_.allow_open(received)) {
            ++counts_.cap;
            return std::nullopt;
        }
        ++counts_.opened;
        return open_answer(std::get<rtcp::Open>(*control), make_cookie(settings_.secret, source, seconds(received)));
    }
    const rtp::Cookie& cookie = packet ? packet->probe.cookie : close->cookie;

    // The key joins address, port (high byte first) and cookie, so a match means that this source
    // has already shown this cookie to be valid and the MAC need not be computed again.
    SessionKey key{};
    const platform::IpKey from = platform::ip_key(source.ip);
    std::copy(from.begin(), from.end(), key.begin());
    key[from.size()] = static_cast<std::uint8_t>(source.port >> 8);
    key[from.size() + 1] = static_cast<std::uint8_t>(source.port & 0xFF);
    std::copy(cookie.begin(), cookie.end(), key.begin() + from.size() + 2);

    auto it = sessions_.find(key);
    if (it != sessions_.end() && expired(it->second.issued_s, received)) {
        end(it);
        ++counts_.cookie;
        return std::nullopt;
    }
    if (it == sessions_.end()) {
        // Checked before the budget, so that packets with a bad cookie cannot use up the answers
        // of running sessions.
        if (!cookie_valid(settings_.secret, cookie, source) ||
            expired(cookie_issued(cookie), received)) {
            ++counts_.cookie;
            return std::nullopt;
        }
        if (!budget_.allow_answer(received)) {
            ++counts_.cap;
            return std::nullopt;
        }
        if (close != nullptr) {
            // Nothing of this session is known (any more): its totals are nought.
            ++counts_.answered;
            return close_answer(*close, cookie_issued(cookie), {}, received, Clock::now());
        }
        const std::optional<FairTable::Admission> admitted = table_.admit(source_key(source.ip));
        if (!admitted) {
            ++counts_.session_limit;
            return std::nullopt;
        }
        if (admitted->evicted) {
            // The evicted session's key is read from keys_, so its session goes first and the
            // keys_ entry second.
            const auto evicted = keys_.find(*admitted->evicted);
            if (evicted != keys_.end()) {
                sessions_.erase(evicted->second);
                keys_.erase(evicted);
            }
        }
        ++counts_.sessions;
        Session fresh;
        fresh.issued_s = cookie_issued(cookie);
        fresh.id = admitted->id;
        keys_.emplace(admitted->id, key);
        it = sessions_.emplace(key, fresh).first;
    } else if (!budget_.allow_answer(received)) {
        ++counts_.cap;
        return std::nullopt;
    }

    Session& s = it->second;
    s.last = received;
    ++counts_.answered;
    if (close != nullptr) {
        // A repeated close gets the totals again and restarts the closing time, so a lost answer
        // can be asked for once more.
        s.closed = received;
        return close_answer(*close, s.issued_s, {.answered = s.answered, .received = s.received, .map = s.map_before(close->sent)},
                            received, Clock::now());
    }
    const std::uint32_t agent_seq = packet->probe.agent_seq;
    ++s.received;
    s.note(agent_seq);
    // The count before this answer: 0 for the first, which gives it the marker and the stream's
    // first sequence.
    const std::uint32_t before = s.answered++;
    // Read once, so the timestamp and the hold time in the answer refer to the same moment.
    const Clock::time_point now = Clock::now();
    std::string answer(datagram);
    rtp::reflect(answer, media_answer_header(cookie, s.issued_s, before, now),
                 {.peer_received_ns = ns_of(received),
                  .peer_hold_ns = hold_ns(received, now),
                  .peer_seq = before,
                  .peer_count = s.received,
                  .peer_map = s.map_before(agent_seq)});
    return answer;
}

}  // namespace testpeer
