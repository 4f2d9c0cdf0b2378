#pragma once
// A bounded table of entries (rungs, sessions, connections) shared fairly between sources.
// A source may hold its share, which shrinks as the table fills: per_source while the table
// is empty, falling in proportion to the room left, never below min_share. When the table is
// full, a newcomer takes the place of the oldest entry of the source holding the most, as long
// as that source holds more than the newcomer does; so a few sources cannot hold the whole
// table, and a crowd of sources ends up with one entry each. Every step costs O(log n).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "peer/source_key.hpp"

namespace testpeer {

struct FairSettings {
    std::size_t capacity = 10000;
    std::size_t per_source = 64;  // share while the table is empty
    std::size_t min_share = 1;    // share when it is full
};

class FairTable {
public:
    using Id = std::uint64_t;  // in order of admission: a smaller id is older

    explicit FairTable(FairSettings settings) : settings_(settings) {}

    struct Admission {
        Id id = 0;
        std::optional<Id> evicted;  // the entry that made room; gone from the table already
    };
    // A new entry for the source, or nullopt when its share or the table is used up.
    std::optional<Admission> admit(const SourceKey& source);

    // Forgets the entry; unknown ids are passed over.
    void remove(Id id);

    // The oldest entry, for expiry in order of age.
    std::optional<Id> oldest() const;

    // What a source may hold with the table as full as it is now.
    std::size_t share() const;
    std::size_t held(const SourceKey& source) const;
    std::size_t size() const { return entries_.size(); }
    std::size_t sources() const { return by_source_.size(); }

private:
    // The heaviest source first; among equals the one whose oldest entry is oldest.
    using Rank = std::tuple<std::size_t, Id, SourceKey>;  // (count, oldest id, source)
    struct RankOrder {
        bool operator()(const Rank& a, const Rank& b) const;
    };
    void unrank(const SourceKey& source, const std::set<Id>& ids);
    void rank(const SourceKey& source, const std::set<Id>& ids);

    FairSettings settings_;
    Id next_ = 1;
    std::map<Id, SourceKey> entries_;
    std::map<SourceKey, std::set<Id>> by_source_;
    std::set<Rank, RankOrder> ranks_;
};

}  // namespace testpeer
