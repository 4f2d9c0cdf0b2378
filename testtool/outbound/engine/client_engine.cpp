#include <algorithm>
#include <chrono>
#include <utility>

#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/engine/curl_exchange.hpp"
#include "testtool/outbound/engine/own_connection_exchange.hpp"
#include "testtool/outbound/engine/pool_policy.hpp"
#include "testtool/outbound/engine/pooled_exchange.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {
namespace {

using namespace std::chrono_literals;

constexpr auto idle_check = 200ms;  // how often the pool looks for connections idle too long
// Idle browser connections watched at most: each costs every round of the loop a poll entry
// (on Windows three system calls); beyond it a connection's own thread reads on.
constexpr std::size_t max_parked = 64;

}  // namespace

Engine::Engine(const OutboundSettings& settings, SharedPlainPool& pool)
    : settings_(settings), multi_(curl_multi_init()), commands_(multi_), pool_(pool) {
    curl_setup::configure_multi(multi_, settings_);
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

Engine::~Engine() {
    stop();
    curl_multi_cleanup(multi_);
}

platform::Result<void> Engine::prepare(Transfer& t, const ExchangePlan& plan) {
    if (plan.way == WayOut::pooled_http1) {
        t.way = std::make_unique<PooledExchange>(*this, t);  // on a connection of the client's own pool
        return platform::ok();
    }
    if (plan.way == WayOut::own_connection) {
        t.way = std::make_unique<OwnConnectionExchange>(*this, t, *plan.route);
        return platform::ok();
    }
    auto way = std::make_unique<CurlExchange>(*this, t);
    if (auto prepared = way->prepare(*plan.route); !prepared) return prepared;
    t.way = std::move(way);
    return platform::ok();
}

void Engine::stop() {
    if (commands_.stop() && thread_.joinable()) thread_.join();
}

void Engine::wake_later(Transfer& t) {
    if (t.wake_queued) return;
    t.wake_queued = true;
    to_wake_.push_back(t.shared_from_this());
}

void Engine::wake_all() {
    for (const auto& t : to_wake_) {
        t->wake_queued = false;
        t->changed.notify_all();
    }
    to_wake_.clear();
}

bool Engine::deliver_head(Transfer& t, const ResponseHead& parsed) {
    if (auto taken = t.sink->take_head(parsed); !taken) {
        t.own_error = taken.error();
        return false;
    }
    t.result.head_delivered = true;
    return true;
}

void Engine::note_sink_failure(Transfer& t) {
    const std::string_view why = t.sink->failure();
    if (why.empty()) {
        t.result.sink_failed = true;
    } else {
        t.own_error = std::string(why);
    }
}

bool Engine::deliver_piece(Transfer& t, std::string_view data) {
    if (t.sink->body(data)) return true;
    note_sink_failure(t);
    return false;
}

Engine::Upload Engine::take_upload(Transfer& t, const std::function<void(std::string_view)>& add) {
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        add(std::string_view(t.upload).substr(t.upload_pos));
        t.upload.clear();
        t.upload_pos = 0;
    }
    if (t.upload_failed) return Upload::failed;
    if (t.upload_end) return Upload::ended;
    t.send_paused = true;
    if (!t.upload_wanted) {
        t.upload_wanted = true;
        wake_later(t);
    }
    return Upload::open;
}

void Engine::watch_room(const Transfer& t) {
    if (t.sink->pending() == 0) return;
    waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(t.sink->socket()), CURL_WAIT_POLLOUT, 0});
}

Engine::PollPlan Engine::plan_poll() {
    // Browsers without room are watched in the same poll as libcurl's sockets.
    waiting_.clear();
    for (const auto& t : running_) watch_room(*t);
    for (const auto& t : ending_) watch_room(*t);
    // The sockets that exchanges read and write themselves.
    PollPlan plan;
    polled_own_.clear();
    plan.first_own = waiting_.size();
    for (const auto& t : running_) {
        if (const std::size_t added = t->way->watch(waiting_, !t->output_waiting()); added > 0) {
            polled_own_.emplace_back(t, added);
        }
        if (const auto due = t->way->due(); due && (!plan.due || *due < *plan.due)) plan.due = due;
    }
    // And idle browser connections for their next request.
    plan.first_parked = waiting_.size();
    for (const auto* c : parked_) {
        waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(c->socket()), CURL_WAIT_POLLIN, 0});
    }
    return plan;
}

void Engine::run() {
    std::vector<Command> batch;
    for (;;) {
        if (!commands_.take(batch)) {
            // Stopped: an idle connection handed over meanwhile goes back to its thread.
            for (const auto& c : batch) {
                if (c.kind == Command::Kind::park) {
                    c.idle->release();
                    parked_count.fetch_sub(1, std::memory_order_relaxed);
                }
            }
            break;
        }
        for (const auto& c : batch) apply(c);
        batch.clear();
        serve_waiting_sinks();
        serve_ending();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect_finished();
        close_expired_idle();
        wake_all();
        const PollPlan plan = plan_poll();
        // Idle connections beyond the pool's number close once no request has taken them.
        const auto surplus_due = pool_.trim(std::chrono::steady_clock::now());
        if (!commands_.may_sleep()) {
            if (!parked_.empty() || !polled_own_.empty()) {
                curl_multi_wait(multi_, waiting_.data(), static_cast<unsigned>(waiting_.size()), 0, nullptr);
            }
            serve_own(plan);
            serve_parked(plan.first_parked);
            continue;
        }
        // Returns when a socket is ready, a time-out of libcurl or of an exchange is due, or a
        // command came.
        int timeout_ms = 1000;
        for (const auto& due : {surplus_due, plan.due}) {
            if (!due) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, timeout_ms));
        }
        curl_multi_poll(multi_, waiting_.data(), static_cast<unsigned>(waiting_.size()), timeout_ms,
                        nullptr);
        commands_.woke();
        serve_own(plan);
        serve_parked(plan.first_parked);
    }
    close_all();
}

void Engine::close_all() {
    // Stopped: idle connections go back to their threads, every transfer still open fails.
    for (auto* c : std::exchange(parked_, {})) {
        c->release();
        parked_count.fetch_sub(1, std::memory_order_relaxed);
    }
    while (!running_.empty()) {
        std::shared_ptr<Transfer> t = running_.front();
        end_early(*t, client_closed_text);
    }
    pool_.close_all();
    for (auto& t : std::exchange(ending_, {})) {
        if (t->phase == Transfer::Phase::delivering) {
            t->result.error = std::string(client_closed_text);
            report(*t);
        }
    }
    for (auto& t : std::exchange(ending_, {})) sent(*t);
    wake_all();
}

bool Engine::move_waiting_output(Transfer& t) {
    if (t.sink->pending() == 0 || t.sink->drain()) return true;
    note_sink_failure(t);
    return false;
}

void Engine::serve_waiting_sinks() {
    std::vector<std::shared_ptr<Transfer>> resume;
    std::vector<std::shared_ptr<Transfer>> failed;
    for (const auto& t : running_) {
        if (!t->output_waiting()) continue;
        if (!move_waiting_output(*t)) {
            failed.push_back(t);
            continue;
        }
        if (!t->output_waiting()) resume.push_back(t);
    }
    for (const auto& t : failed) end_early(*t, t->own_error.empty() ? browser_failed_text : std::string_view(t->own_error));
    for (const auto& t : resume) {
        if (t->running) t->way->room();
    }
}

void Engine::serve_parked(std::size_t first_entry) {
    std::vector<platform::http::IdleConnection*> ready;
    for (std::size_t i = 0; i < parked_.size(); ++i) {
        if (waiting_[first_entry + i].revents != 0) ready.push_back(parked_[i]);
    }
    for (auto* c : ready) {
        if (c->serve_ready() == platform::http::IdleConnection::Outcome::released) {
            parked_.erase(std::find(parked_.begin(), parked_.end(), c));
            parked_count.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

void Engine::apply(const Command& c) {
    if (c.kind == Command::Kind::park) {
        if (parked_.size() < max_parked) {
            parked_.push_back(c.idle);
        } else {
            c.idle->release();
            parked_count.fetch_sub(1, std::memory_order_relaxed);
        }
        return;
    }
    Transfer& t = *c.transfer;
    switch (c.kind) {
        case Command::Kind::park:
            return;
        case Command::Kind::start:
            t.running = true;
            running_.push_back(c.transfer);
            t.way->start();
            return;
        case Command::Kind::resume:
            if (t.running) t.way->resume();
            return;
        case Command::Kind::cancel: {
            if (t.running) {
                t.result.cancelled = true;
                end_early(t, cancelled_text);
                return;
            }
            const auto it = std::find(ending_.begin(), ending_.end(), c.transfer);
            if (it == ending_.end()) return;
            ending_.erase(it);
            if (t.phase == Transfer::Phase::delivering) {
                t.result.cancelled = true;
                if (t.result.error.empty()) t.result.error = std::string(cancelled_text);
                report(t);
            } else {
                sent(t);  // the browser is gone: nothing more to send
            }
            return;
        }
    }
}

void Engine::end_early(Transfer& t, std::string_view error) {
    if (t.result.error.empty()) t.result.error = std::string(error);
    complete(t);  // an unfinished transfer's connection is closed, not pooled
}

void Engine::complete(Transfer& t) {
    detach(t);
    if (t.result.error.empty() && !t.result.sink_failed && t.sink->held() > 0) {
        t.phase = Transfer::Phase::delivering;
        ending_.push_back(t.shared_from_this());
        return;
    }
    report(t);
}

void Engine::report(Transfer& t) {
    if (t.result.error.empty() && !t.result.sink_failed && !t.result.switched) {
        if (auto ended = t.sink->end_body(); !ended) t.result.error = ended.error();
    }
    if (!t.on_result) {
        {
            std::lock_guard<std::mutex> hold(t.m);
            t.done = true;
        }
        wake_later(t);
        return;
    }
    t.on_result(t.result);
    if (!t.on_sent) return;
    if (t.sink->pending() > 0) {
        t.phase = Transfer::Phase::sending;
        ending_.push_back(t.shared_from_this());
        return;
    }
    sent(t);
}

void Engine::sent(Transfer& t) {
    auto call = std::move(t.on_sent);
    t.on_sent = nullptr;
    t.on_result = nullptr;  // what the caller handed over is let go here
    call();
}

void Engine::serve_ending() {
    if (ending_.empty()) return;
    for (auto& t : std::exchange(ending_, {})) {
        if (t->phase == Transfer::Phase::sending) {
            if (t->sink->pending() > 0 && t->sink->drain() && t->sink->pending() > 0) {
                ending_.push_back(t);
            } else {
                sent(*t);
            }
            continue;
        }
        // Delivering what the sink holds back.
        if (!t->sink->drain()) {
            const std::string_view why = t->sink->failure();
            t->result.sink_failed = why.empty();
            t->result.error = std::string(why.empty() ? browser_failed_text : why);
        } else if (t->sink->pending() > 0) {
            ending_.push_back(t);
            continue;
        }
        report(*t);
    }
}

void Engine::detach(Transfer& t) {
    if (!t.running) return;
    t.running = false;
    t.way->close();
    const auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == &t; });
    if (it == running_.end()) return;
    if (it != running_.end() - 1) std::swap(*it, running_.back());
    running_.pop_back();
}

bool Engine::add_handle(CURL* easy, Transfer& t) {
    in_multi_[easy] = t.shared_from_this();
    update_pool_limit();
    return curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void Engine::drop_handle(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    in_multi_.erase(easy);
    update_pool_limit();
    handles_.give_back(easy);
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        const auto it = in_multi_.find(msg->easy_handle);
        if (it == in_multi_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        t->way->finished(msg->easy_handle, msg->data.result);
    }
}

void Engine::serve_own(const PollPlan& plan) {
    std::vector<std::shared_ptr<Transfer>> ready;
    std::size_t entry = plan.first_own;
    for (const auto& [t, count] : polled_own_) {
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) any = any || waiting_[entry + i].revents != 0;
        entry += count;
        if (any) ready.push_back(t);
    }
    if (plan.due && *plan.due <= Exchange::Clock::now()) {
        const auto now = Exchange::Clock::now();
        for (const auto& t : running_) {
            const auto due = t->way->due();
            if (due && *due <= now && std::find(ready.begin(), ready.end(), t) == ready.end()) ready.push_back(t);
        }
    }
    for (const auto& t : ready) {
        if (t->running) t->way->ready();
    }
}

void Engine::update_pool_limit() {
    // Connections being opened for plain exchanges wait in libcurl's pool until taken over.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      pool_limit(in_multi_.size(), settings_.idle_per_destination, settings_.max_connections));
}

void Engine::close_expired_idle() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_idle_check_) return;
    next_idle_check_ = now + idle_check;
    pool_.close_expired(now);
}

}  // namespace testtool::outbound_detail
