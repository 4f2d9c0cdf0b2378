#pragma once
// The HTTP(S) client of the pass-through, one per process, built at start with its settings
// and driven by threads of its own, its engines (one per usable core up to a bound, or as
// the settings say): plain http exchanges run on connections of the client's own pool,
// shared by all engines, which an engine's thread reads and writes itself (libcurl only
// opens them); https, HTTP/2 and every route through a proxy are libcurl's transfers in an
// engine's multi handle, with libcurl's pool, and each such destination belongs to one
// engine (HTTP/2 exchanges of concurrent relays share a connection). Each destination thus
// has one pool. A request that neither can carry as it must has a connection of its own,
// opened and driven by an engine too, which hands it to the relay after a 101 answer. An
// engine delivers each answer straight to its relay's sink (the browser's connection) as it
// arrives, without waiting: while the browser's connection is full, the
// transfer is paused and that connection watched in the same poll. The relay's own thread
// only starts the exchange, feeds the request body when asked, watches for the browser's
// departure and takes over at the end. Between requests the engines also watch kept-alive
// browser connections and start their next body-less relays themselves, on the same
// engine when it can carry them, so that a run of such relays involves no other thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_types.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/exchange_result.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/outbound_settings.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool {

namespace outbound_detail {
class Engine;
class EngineSet;
}  // namespace outbound_detail

class OutboundClient {
public:
    // Its threads start with the first request.
    explicit OutboundClient(OutboundSettings settings = {});
    ~OutboundClient();  // ends the threads; exchanges still open fail
    OutboundClient(const OutboundClient&) = delete;
    OutboundClient& operator=(const OutboundClient&) = delete;

    // Sends the request and delivers the answer to the sink, on the client's thread with
    // the sink in non-blocking mode; returns once the exchange is over, the sink back in
    // blocking mode. Called on the relay's thread, which feeds the request body meanwhile.
    // The plan is the request's own (plan()); without one the client plans its route and
    // carries the request itself, whatever its way would be.
    ExchangeResult exchange(OutboundRequest request, const ExchangePlan& plan, AnswerSink& sink);
    ExchangeResult exchange(OutboundRequest request, AnswerSink& sink);

    // The same without a thread that waits, for a request without a body: the client
    // delivers the answer to the sink (in non-blocking mode from the start), calls done with
    // the outcome on its thread, then waits until the sink has nothing waiting (or has
    // failed) and calls sent. The sink and both functions must live until then. Returns the
    // function that cancels the exchange (safe to call at any time, also after the end).
    std::function<void()> start(OutboundRequest request, const ExchangePlan& plan, AnswerSink& sink,
                                std::function<void(const ExchangeResult&)> done,
                                std::function<void()> sent);

    // Watches a browser's connection between requests on one of the client's threads, which
    // serves its next request there when it can (IdleConnection); false once the client has
    // stopped. The hint (park_hint) names the last request's destination.
    struct ParkHint {
        std::optional<std::uint64_t> destination;  // none: any engine
    };
    bool park(platform::http::IdleConnection& connection, ParkHint hint = {});
    // Where a browser's connection best waits after that request: beside the engine that
    // carries its libcurl destination, so that the next relay there needs no other thread.
    static ParkHint park_hint(const OutboundRequest& request, const ExchangePlan& plan);

    // Which way the request leaves the agent (route_plan.hpp): the shared client carries the
    // libcurl transfers and the pooled HTTP/1.1 exchanges; a connection of its own takes a
    // switch request, a body that waits for "100 Continue" (libcurl would send the request
    // again after a 417 and drop that answer's body) and a head larger than the client builds.
    ExchangePlan plan(const OutboundRequest& request, bool switch_requested) const;

    const OutboundSettings& settings() const { return settings_; }

    // The number of threads that carry exchanges (settings().engines resolved).
    std::size_t engine_count() const { return engine_count_; }

private:
    outbound_detail::EngineSet& engines();
    std::shared_ptr<outbound_detail::Engine> engine(const OutboundRequest& request, const ExchangePlan& plan);

    const OutboundSettings settings_;
    const std::size_t engine_count_;
    std::unique_ptr<outbound_detail::EngineSet> engines_;
    std::once_flag started_;
};

}  // namespace testtool
