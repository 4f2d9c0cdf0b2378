/*
 * Answers the probe's datagrams and remembers, for each token, where its BIND came from.
 * on_datagram() drops what is too long or malformed, then applies the rate limit, then hands over
 * to bind() or ask(), which return the datagrams to send. A rung lives in three places that have
 * to change together: rungs_ by token, ids_ from id to token, and table_, which decides who gets a
 * place. There is no lock, so calls must not overlap.
 */
#include "peer/nat_lifetime_registry.hpp"

#include <algorithm>
#include <string_view>

namespace testpeer {
namespace {

constexpr std::size_t max_request = 512;
constexpr std::size_t min_token = 8;
constexpr std::size_t max_token = 64;
constexpr std::uint16_t lowest_port = 1024;

bool same_ip(const platform::IpAddress& a, const platform::IpAddress& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
}

bool same_address(const platform::SocketAddress& a, const platform::SocketAddress& b) {
    return same_ip(a.ip, b.ip) && a.port == b.port;
}

bool is_token(std::string_view t) {
    return t.size() >= min_token && t.size() <= max_token &&
           std::all_of(t.begin(), t.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// "NATLIFE <verb> <token>[ <anything>]": the verb and the token, or nullopt.
std::optional<std::pair<std::string_view, std::string_view>> parse(std::string_view d) {
    // The magic ends in a blank, so a longer first word does not match. "NATLIFE ASK abcd1234
    // xxxx" gives "ASK" and "abcd1234"; the rest is padding that counts towards the length an
    // answer may have. Both views point into the datagram.
    constexpr std::string_view magic = "NATLIFE ";
    if (d.substr(0, magic.size()) != magic) return std::nullopt;
    d.remove_prefix(magic.size());
    const std::size_t blank = d.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view verb = d.substr(0, blank);
    std::string_view token = d.substr(blank + 1);
    token = token.substr(0, token.find(' '));
    if (!is_token(token)) return std::nullopt;
    return std::make_pair(verb, token);
}

// An answer back to the request's source, when it is not longer than the request.
void answer(std::vector<Outgoing>& out, const Datagram& d, std::string text) {
    if (text.size() <= d.bytes.size()) out.push_back({d.source, d.local, std::move(text)});
}

}  // namespace

std::string nat_lifetime_counts_text(const NatLifetimeCounts& c) {
    return "nat lifetime: bound " + std::to_string(c.bound) + ", alive " + std::to_string(c.alive) +
           ", refused " + std::to_string(c.refused) + ", rate limit " +
           std::to_string(c.rate_limited) + ", ignored " + std::to_string(c.ignored);
}

// limiter_ and table_ are built from settings_, not from the moved-from parameter, so settings_
// must stay declared above them.
NatLifetimeRegistry::NatLifetimeRegistry(NatLifetimeSettings settings)
    : settings_(std::move(settings)),
      limiter_(settings_.rate),
      table_({.capacity = settings_.max_rungs,
              .per_source = settings_.max_rungs_per_source,
              .min_share = settings_.min_rungs_per_source}) {}

std::vector<Outgoing> NatLifetimeRegistry::on_datagram(const Datagram& d, Clock::time_point now) {
    if (d.bytes.size() > max_request) {
        ++counts_.ignored;
        return {};
    }
    const auto parsed = parse(d.bytes);
    if (!parsed || (parsed->first != "BIND" && parsed->first != "ASK")) {
        ++counts_.ignored;
        return {};
    }
    // Asked after parsing, so malformed datagrams use up none of the source's rate.
    if (!limiter_.allow(d.source.ip, now)) {
        ++counts_.rate_limited;
        return {};
    }
    const std::string token(parsed->second);
    return parsed->first == "BIND" ? bind(d, token, now) : ask(d, token, now);
}

void NatLifetimeRegistry::forget(FairTable::Id id) {
    const auto token = ids_.find(id);
    if (token == ids_.end()) return;
    // The token's text is owned by the ids_ entry, so that entry has to go after the rung.
    rungs_.erase(token->second);
    ids_.erase(token);
    table_.remove(id);
}

std::vector<Outgoing> NatLifetimeRegistry::bind(const Datagram& d, const std::string& token,
                                                Clock::time_point now) {
    std::vector<Outgoing> out;
    std::string bound = "NATLIFE BOUND " + token + " " + platform::host_port_text(d.source);
    // With a token of 8 characters and an address text of 15, the answer takes 14 + 8 + 1 + 15 =
    // 38 bytes, while a bare BIND has 21. The sender must pad, and this is checked before anything
    // is recorded.
    if (bound.size() > d.bytes.size()) {  // too short to be answered: not a rung
        ++counts_.ignored;
        return out;
    }
    auto found = rungs_.find(token);
    if (found != rungs_.end()) {
        // A repeat from the rung itself (a resend, or the stream pattern's second exchange);
        // anyone else's BIND for a known token is passed over.
        if (!same_address(found->second.public_address, d.source)) {
            ++counts_.refused;
            return out;
        }
        // created stays as it was, so repeats put off forget_after but do not lengthen the rung's
        // life.
        found->second.last_seen = now;
    } else {
        // Expired rungs go first, so that they do not cost the new one its place.
        prune_rungs(now);
        const std::optional<FairTable::Admission> admitted = table_.admit(source_key(d.source.ip));
        if (!admitted) {
            ++counts_.refused;
            return out;
        }
        // The rung pushed out by this admission must leave both maps too, or its token would stay
        // known without a place in the table.
        if (admitted->evicted) {
            const auto evicted = ids_.find(*admitted->evicted);
            if (evicted != ids_.end()) {
                rungs_.erase(evicted->second);
                ids_.erase(evicted);
            }
        }
        rungs_.emplace(token, Rung{d.source, d.local, now, now, 0, admitted->id});
        ids_.emplace(admitted->id, token);
        ++counts_.bound;
    }
    answer(out, d, std::move(bound));
    return out;
}

std::vector<Outgoing> NatLifetimeRegistry::ask(const Datagram& d, const std::string& token,
                                               Clock::time_point now) {
    std::vector<Outgoing> out;
    const std::string alive = "NATLIFE ALIVE " + token;
    const std::string asked = "NATLIFE ASKED " + token;
    // For a token of 8 characters each answer takes 22 bytes, so an ASK needs at least 44.
    if (alive.size() + asked.size() > d.bytes.size()) {  // too short to carry both answers
        ++counts_.ignored;
        return out;
    }
    auto found = rungs_.find(token);
    // The port is not compared, so an ASK may come from another port of the same address. An
    // unknown token, a foreign address, a low port and a spent allowance all get the same REFUSED.
    if (found == rungs_.end() || !same_ip(found->second.public_address.ip, d.source.ip) ||
        found->second.public_address.port < lowest_port ||
        found->second.alive_sent >= settings_.max_alive_per_rung) {
        ++counts_.refused;
        answer(out, d, "NATLIFE REFUSED " + token);
        return out;
    }
    Rung& rung = found->second;
    ++rung.alive_sent;
    // last_seen is moved by BINDs, not by asks. A forgotten rung still uses up one of its allowed
    // sends and still gets ASKED, so the asker sees a missing ALIVE as behind a real router.
    const bool forgotten =
        settings_.forget_after && now - rung.last_seen > *settings_.forget_after;
    if (!forgotten) {
        out.push_back({rung.public_address, rung.peer_address, alive});
        ++counts_.alive;
    }
    answer(out, d, asked);
    return out;
}

void NatLifetimeRegistry::prune_rungs(Clock::time_point now) {
    // Rungs are made in the order of their ids, so the expired ones are the oldest.
    while (const std::optional<FairTable::Id> oldest = table_.oldest()) {
        const auto token = ids_.find(*oldest);
        if (token != ids_.end()) {
            const auto rung = rungs_.find(token->second);
            if (rung != rungs_.end() && now - rung->second.created <= settings_.rung_life) break;
        }
        forget(*oldest);
        // forget() returns early for an id without a token, leaving it in the table. Without this
        // removal oldest() would give the same id again and the loop would not end.
        table_.remove(*oldest);
    }
}

void NatLifetimeRegistry::prune(Clock::time_point now) {
    limiter_.prune(now);
    prune_rungs(now);
}

}  // namespace testpeer
