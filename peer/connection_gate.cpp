/*
 * Decides which connections of a service may stay open and ends the ones that must go. An accept
 * passes the rate limiter and then the fair table, and its cut handle is kept under the id the
 * table gave. Whenever the lock is free, cuts_ and the table hold the same ids, so each path that
 * drops an id drops it from both.
 */
#include "peer/connection_gate.hpp"

namespace testpeer {

ConnectionGate::ConnectionGate(GateSettings settings)
    : settings_(settings), table_(settings_.table), limiter_(settings_.rate) {}

std::optional<ConnectionGate::Id> ConnectionGate::admit(
    const platform::IpAddress& source, std::shared_ptr<platform::net::ConnectionCut> cut,
    Clock::time_point now) {
    std::shared_ptr<platform::net::ConnectionCut> victim;
    std::optional<Id> id;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!limiter_.allow(source, now)) {
            ++counts_.refused;
            return std::nullopt;
        }
        const std::optional<FairTable::Admission> admitted = table_.admit(source_key(source));
        if (!admitted) {
            ++counts_.refused;
            return std::nullopt;
        }
        if (admitted->evicted) {
            // Dropping the victim's handle here is what makes its own later release() find nothing
            // and return.
            const auto found = cuts_.find(*admitted->evicted);
            if (found != cuts_.end()) {
                victim = std::move(found->second);
                cuts_.erase(found);
            }
            ++counts_.evicted;
        }
        ++counts_.admitted;
        id = admitted->id;
        cuts_.emplace(admitted->id, std::move(cut));
    }
    // Cut after the lock is let go, so that ending the victim does not hold up other threads at
    // the gate.
    if (victim) victim->cut();
    return id;
}

void ConnectionGate::release(Id id) {
    // Declared before the guard and so destroyed after the mutex is unlocked: if this is the last
    // reference, the handle is torn down outside the lock.
    std::shared_ptr<platform::net::ConnectionCut> gone;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = cuts_.find(id);
    if (found == cuts_.end()) return;
    gone = std::move(found->second);
    cuts_.erase(found);
    table_.remove(id);
}

void ConnectionGate::sweep(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    limiter_.prune(now);
    if (settings_.idle.count() <= 0) return;
    for (auto it = cuts_.begin(); it != cuts_.end();) {
        const auto idle = it->second->idle();
        // A connection that reports no idle time is kept, and so is one exactly at the bound: with
        // 5000 ms, 5000 stays and 5001 goes.
        if (!idle || *idle <= settings_.idle) {
            ++it;
            continue;
        }
        it->second->cut();  // its thread ends; its release is then passed over
        table_.remove(it->first);
        it = cuts_.erase(it);
        ++counts_.idle;
    }
}

std::size_t ConnectionGate::open() const {
    std::lock_guard<std::mutex> hold(lock_);
    return table_.size();
}

GateCounts ConnectionGate::counts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

}  // namespace testpeer
