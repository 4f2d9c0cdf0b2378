#pragma once
// The client's engines, each a thread with its own libcurl multi handle, and the plain
// connection pool they share; which engine carries an exchange or watches a browser's
// connection is engine_choice.hpp's rule.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http_types.hpp"
#include "testtool/outbound/engine/shared_plain_pool.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/outbound_settings.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool::outbound_detail {

class Engine;

class EngineSet {
public:
    EngineSet(const OutboundSettings& settings, std::size_t count);
    ~EngineSet();  // stops them all
    EngineSet(const EngineSet&) = delete;
    EngineSet& operator=(const EngineSet&) = delete;

    // The engine for an exchange of the shared client planned that way.
    const std::shared_ptr<Engine>& for_exchange(const OutboundRequest& request, const ExchangePlan& plan);
    // Hands a browser's connection to an engine to watch: the owner of that destination hash
    // when there is one, else the engine that watches the fewest. False once stopped.
    bool park(platform::http::IdleConnection& connection, std::optional<std::uint64_t> destination);
    // Ends every engine; exchanges still open fail.
    void stop();
    std::size_t size() const { return engines_.size(); }

private:
    SharedPlainPool pool_;  // outlives the engines
    std::vector<std::shared_ptr<Engine>> engines_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace testtool::outbound_detail
