#include "testtool/outbound/engine/engine_set.hpp"

#include <chrono>

#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/engine/engine_choice.hpp"

namespace testtool::outbound_detail {

EngineSet::EngineSet(const OutboundSettings& settings, std::size_t count)
    : pool_(static_cast<std::size_t>(settings.idle_per_destination), std::chrono::seconds(settings.idle_seconds)) {
    engines_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) engines_.push_back(std::make_shared<Engine>(settings, pool_));
}

EngineSet::~EngineSet() { stop(); }

void EngineSet::stop() {
    for (const auto& e : engines_) e->stop();
}

const std::shared_ptr<Engine>& EngineSet::for_exchange(const OutboundRequest& request, const ExchangePlan& plan) {
    if (engines_.size() == 1) return engines_.front();
    if (plan.way != WayOut::curl_transfer || !plan.route) {
        for (const auto& e : engines_) {
            if (e->on_own_thread()) return e;
        }
        return engines_[turn_.fetch_add(1, std::memory_order_relaxed) % engines_.size()];
    }
    return engines_[owner_of(key_hash(pool_key(request, *plan.route)), engines_.size())];
}

bool EngineSet::park(platform::http::IdleConnection& connection, std::optional<std::uint64_t> destination) {
    std::size_t chosen = 0;
    if (destination) {
        chosen = owner_of(*destination, engines_.size());
    } else if (engines_.size() > 1) {
        std::vector<std::size_t> loads;
        loads.reserve(engines_.size());
        for (const auto& e : engines_) loads.push_back(e->parked_count.load(std::memory_order_relaxed));
        chosen = least_loaded(loads, turn_.fetch_add(1, std::memory_order_relaxed));
    }
    Engine& e = *engines_[chosen];
    e.parked_count.fetch_add(1, std::memory_order_relaxed);
    if (e.post({Command::Kind::park, nullptr, &connection})) return true;
    e.parked_count.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

}  // namespace testtool::outbound_detail
