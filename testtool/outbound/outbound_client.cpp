#include "testtool/outbound/outbound_client.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "platform/usable_cores.hpp"
#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/engine/engine_choice.hpp"
#include "testtool/outbound/engine/engine_set.hpp"
#include "testtool/outbound/curl/curl_global.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

using outbound_detail::Command;
using outbound_detail::Engine;
using outbound_detail::Transfer;

OutboundClient::OutboundClient(OutboundSettings settings)
    : settings_(std::move(settings)), engine_count_(testtool::engine_count(settings_.engines, platform::usable_cores())) {}

OutboundClient::~OutboundClient() {
    if (engines_) engines_->stop();
}

outbound_detail::EngineSet& OutboundClient::engines() {
    std::call_once(started_, [this] {
        start_curl();
        engines_ = std::make_unique<outbound_detail::EngineSet>(settings_, engine_count_);
    });
    return *engines_;
}

std::shared_ptr<Engine> OutboundClient::engine(const OutboundRequest& request, const ExchangePlan& plan) {
    return engines().for_exchange(request, plan);
}

bool OutboundClient::park(platform::http::IdleConnection& connection, ParkHint hint) {
    return engines().park(connection, hint.destination);
}

OutboundClient::ParkHint OutboundClient::park_hint(const OutboundRequest& request, const ExchangePlan& plan) {
    if (plan.way != WayOut::curl_transfer || !plan.route) return {};
    return {key_hash(pool_key(request, *plan.route))};
}

ExchangePlan OutboundClient::plan(const OutboundRequest& request, bool switch_requested) const {
    return plan_way_out(settings_.proxies, request, switch_requested);
}

namespace outbound_detail {

// Prepares and starts one transfer the way it was planned; fails when it fails before
// anything is sent (done and sent then stay with the caller).
platform::Result<std::shared_ptr<Transfer>> launch(Engine& engine, OutboundRequest request,
                                                   const ExchangePlan& plan, AnswerSink& sink,
                                                   std::function<void(const ExchangeResult&)>& done,
                                                   std::function<void()>& sent) {
    const auto& route = plan.route;
    if (!route) return platform::fail(route.error());
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->sink = &sink;
    if (t->request.gzip) t->sink = &t->gunzip.emplace(sink);
    if (auto prepared = engine.prepare(*t, plan); !prepared) return platform::fail(prepared.error());
    t->on_result = std::move(done);
    t->on_sent = std::move(sent);
    sink.set_nonblocking(true);
    if (engine.post({Command::Kind::start, t})) return t;
    sink.set_nonblocking(false);
    t->way->discard();
    done = std::move(t->on_result);
    sent = std::move(t->on_sent);
    return platform::fail(std::string(client_closed_text));
}

}  // namespace outbound_detail

ExchangeResult OutboundClient::exchange(OutboundRequest request, AnswerSink& sink) {
    // Carried by the client whatever the plan says.
    ExchangePlan planned{WayOut::curl_transfer, plan_exchange(settings_.proxies, request, false)};
    planned.way = client_way(planned.route, request);
    return exchange(std::move(request), planned, sink);
}

ExchangeResult OutboundClient::exchange(OutboundRequest request, const ExchangePlan& plan, AnswerSink& sink) {
    std::shared_ptr<Engine> eng = engine(request, plan);
    std::function<void(const ExchangeResult&)> done;  // none: the outcome comes to wait()
    std::function<void()> sent;
    auto t = outbound_detail::launch(*eng, std::move(request), plan, sink, done, sent);
    if (!t) {
        ExchangeResult failed;
        failed.error = t.error();
        return failed;
    }
    eng->wait(**t);
    sink.set_nonblocking(false);
    return std::move((*t)->result);
}

std::function<void()> OutboundClient::start(OutboundRequest request, const ExchangePlan& plan, AnswerSink& sink,
                                            std::function<void(const ExchangeResult&)> done,
                                            std::function<void()> sent) {
    std::shared_ptr<Engine> eng = engine(request, plan);
    auto launched = outbound_detail::launch(*eng, std::move(request), plan, sink, done, sent);
    if (launched) {
        std::weak_ptr<Engine> weak_engine = eng;
        return [weak_engine, t = std::move(*launched)] {
            if (auto e = weak_engine.lock()) e->post({Command::Kind::cancel, t});
        };
    }
    // Failed before anything was sent: reported at once, on this thread.
    ExchangeResult failed;
    failed.error = launched.error();
    done(failed);
    sent();
    return [] {};
}

}  // namespace testtool
