/*
 * Keeps three views of the same entries: id to source, source to its ids, and a ranking of the
 * sources by how much they hold. admit and remove change all three together, so the entry to evict
 * can be read from the front of the ranking without a search. Ids grow with each admission, so the
 * first id in a set or map is the oldest.
 */
#include "peer/fair_table.hpp"

#include <algorithm>

namespace testpeer {

bool FairTable::RankOrder::operator()(const Rank& a, const Rank& b) const {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
}

void FairTable::unrank(const SourceKey& source, const std::set<Id>& ids) {
    // The rank is found by the count and oldest id it was stored with, so unrank must run before
    // ids changes and rank after it, or a stale rank stays behind.
    if (!ids.empty()) ranks_.erase(Rank{ids.size(), *ids.begin(), source});
}

void FairTable::rank(const SourceKey& source, const std::set<Id>& ids) {
    if (!ids.empty()) ranks_.insert(Rank{ids.size(), *ids.begin(), source});
}

std::size_t FairTable::share() const {
    const std::size_t cap = std::max<std::size_t>(settings_.capacity, 1);
    const std::size_t room = cap - std::min(cap, entries_.size());
    // Rounds up: with capacity 128 and per_source 4, 63 entries leave room for 65 and a share of
    // 387 / 128 = 3. A full table gives 0, raised to min_share.
    return std::max(settings_.min_share, (settings_.per_source * room + cap - 1) / cap);
}

std::size_t FairTable::held(const SourceKey& source) const {
    const auto found = by_source_.find(source);
    return found == by_source_.end() ? 0 : found->second.size();
}

std::optional<FairTable::Admission> FairTable::admit(const SourceKey& source) {
    if (settings_.capacity == 0) return std::nullopt;
    const std::size_t own = held(source);
    if (own >= std::min(share(), settings_.per_source)) return std::nullopt;
    Admission admission;
    if (entries_.size() >= settings_.capacity) {
        // A newcomer always finds room; anyone else only where the swap evens the shares.
        const Rank& heaviest = *ranks_.begin();
        // A source holding 2 against a heaviest of 3 would only trade places with it; against 4,
        // both end at 3.
        if (own > 0 && std::get<0>(heaviest) <= own + 1) return std::nullopt;
        // Copied out first, because remove() erases the rank that heaviest refers to.
        admission.evicted = std::get<1>(heaviest);
        remove(*admission.evicted);
    }
    admission.id = next_++;
    std::set<Id>& ids = by_source_[source];
    unrank(source, ids);
    ids.insert(admission.id);
    rank(source, ids);
    entries_.emplace(admission.id, source);
    return admission;
}

void FairTable::remove(Id id) {
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return;
    const SourceKey source = entry->second;
    entries_.erase(entry);
    const auto owner = by_source_.find(source);
    unrank(source, owner->second);
    owner->second.erase(id);
    if (owner->second.empty()) {
        by_source_.erase(owner);
    } else {
        rank(source, owner->second);
    }
}

std::optional<FairTable::Id> FairTable::oldest() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first;
}

}  // namespace testpeer
