#pragma once
// The shared client's insides: one exchange as both threads see it (Transfer), and one of
// the client's threads (Engine, engine_set.hpp has them all), which drives every exchange
// (exchange.hpp) in one loop. Its jobs live in files of their own: client_engine.cpp (the
// loop, commands, browsers without room, the end of an exchange), curl_exchange.cpp
// (libcurl's transfers), pooled_exchange.cpp (plain http exchanges on the pool the engines
// share), own_connection_exchange.cpp (exchanges on a connection of their own),
// client_relay_side.cpp (what the relay's thread does while it waits).
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/engine/client_commands.hpp"
#include "testtool/outbound/engine/exchange.hpp"
#include "testtool/outbound/engine/handle_cache.hpp"
#include "testtool/outbound/engine/shared_plain_pool.hpp"
#include "testtool/outbound/exchange_result.hpp"
#include "testtool/outbound/gzip/gunzip_sink.hpp"
#include "testtool/outbound/http1/response_head.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/outbound_settings.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool::outbound_detail {

inline constexpr std::size_t upload_piece = body_piece;  // request body bytes held for the exchange
inline constexpr std::size_t spare_handles = 64;    // finished transfer handles kept for reuse

class Engine;

// One exchange, shared by the client's thread and its relay's thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
    OutboundRequest request;  // read_body and cancelled: the relay's thread only
    AnswerSink* sink = nullptr;  // the relay's sink, or the decompressor in front of it
    std::optional<GunzipSink> gunzip;  // when the client asks for gzip itself

    // The client's thread only, until done is set; then the relay's.
    bool wake_queued = false;  // the relay is to be woken after this round of the loop
    bool running = false;      // started and not yet detached
    std::string own_error;     // a failure found by the exchange or the sink
    std::unique_ptr<Exchange> way;  // how it leaves the agent: kept until the transfer goes
    ExchangeResult result;
    // Where the outcome goes (empty: to the relay waiting in wait()), and what is called once
    // the sink has sent everything afterwards (empty: the caller takes the sink back at once).
    std::function<void(const ExchangeResult&)> on_result;
    std::function<void()> on_sent;
    // After the exchange is over: the decompressor still delivers, or the sink still sends.
    enum class Phase { running, delivering, sending } phase = Phase::running;

    // Shared, under m.
    std::mutex m;
    std::condition_variable changed;
    // Request body bytes not yet taken by the exchange: upload[upload_pos..].
    std::string upload;
    std::size_t upload_pos = 0;
    bool upload_wanted = false;
    bool upload_end = false;
    bool upload_failed = false;
    bool send_paused = false;
    bool resume_posted = false;
    bool done = false;
    std::string upload_error;  // why the request body could not be read

    std::size_t upload_held() const { return upload.size() - upload_pos; }
    bool upload_open() const { return !upload_end && !upload_failed; }
    // The sink holds bytes not yet delivered.
    bool output_waiting() const { return sink->pending() > 0; }
};

class Engine {
public:
    // The pool of plain connections is the client's, shared with its other engines.
    Engine(const OutboundSettings& settings, SharedPlainPool& pool);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Builds the exchange the plan names (way), on the caller's thread.
    platform::Result<void> prepare(Transfer& t, const ExchangePlan& plan);
    bool post(Command command) { return commands_.post(std::move(command)); }
    const OutboundSettings& settings() const { return settings_; }
    // The relay's side: waits for the end, feeding the request body and watching for the
    // browser's departure meanwhile.
    void wait(Transfer& t);
    void stop();
    bool on_own_thread() const { return std::this_thread::get_id() == thread_id_; }
    // Browser connections handed over to watch (Command::park) and not yet given back.
    std::atomic<std::size_t> parked_count{0};

    // What the exchanges use, on the client's thread (take_handle and give_back on any).
    CURL* take_handle() { return handles_.take(); }
    void give_back(CURL* easy) { handles_.give_back(easy); }
    // Adds one of the exchange's handles to the multi handle, which tells the exchange when
    // libcurl is done with it (Exchange::finished); false when it cannot.
    bool add_handle(CURL* easy, Transfer& t);
    // Takes it out again and gives it back.
    void drop_handle(CURL* easy);
    SharedPlainPool& pool() { return pool_; }
    void wake_later(Transfer& t);
    // Delivers the answer's head, or a body piece, to the sink; false on failure (own_error
    // or the sink's failure noted).
    bool deliver_head(Transfer& t, const ResponseHead& parsed);
    bool deliver_piece(Transfer& t, std::string_view data);
    // Hands the request body that the relay has read to the exchange (add); when more is to
    // come, the relay is asked for it and resumes the exchange once it has read some.
    enum class Upload { open, ended, failed };
    Upload take_upload(Transfer& t, const std::function<void(std::string_view)>& add);
    // The exchange is over: what the sink holds back is delivered first.
    void complete(Transfer& t);
    // Ends an exchange that is not over.
    void end_early(Transfer& t, std::string_view error);

private:
    // Where the entries of the exchanges' own sockets and of the idle browsers begin in the
    // poll's list, and the earliest time an exchange is due.
    struct PollPlan {
        std::size_t first_own = 0;
        std::size_t first_parked = 0;
        std::optional<Exchange::Clock::time_point> due;
    };
    void run();
    // Fills the poll's list: browsers without room, exchanges' own sockets, idle browsers.
    PollPlan plan_poll();
    // Adds the browser's connection of an exchange whose sink waits for room.
    void watch_room(const Transfer& t);
    // After the stop: everything still open ends.
    void close_all();
    void apply(const Command& c);
    // Notes why the sink failed: the browser's side, or what the sink says.
    static void note_sink_failure(Transfer& t);
    void collect_finished();
    // Reports the outcome, then waits for the sink to send what it holds.
    void report(Transfer& t);
    void detach(Transfer& t);
    // Moves waiting answer bytes to browsers with room again, and resumes their exchanges.
    void serve_waiting_sinks();
    // Moves what waits for the browser as far as it goes now; false when the sink failed.
    bool move_waiting_output(Transfer& t);
    // Moves on the exchanges that are over while their sinks still deliver or send.
    void serve_ending();
    // The sink has sent everything (or failed): the last call on the transfer's behalf.
    static void sent(Transfer& t);
    void close_expired_idle();
    // Serves the idle browser connections that poll found readable.
    void serve_parked(std::size_t first_entry);
    // Drives the exchanges whose own sockets poll found ready, or whose time is due.
    void serve_own(const PollPlan& plan);
    void update_pool_limit();
    void wake_all();
    bool feed_body(Transfer& t, char* piece);

    const OutboundSettings settings_;
    CURLM* multi_ = nullptr;
    CommandQueue commands_;
    HandleCache handles_{spare_handles};
    // The client's thread only: exchanges started and not over, their handles in the
    // multi handle, and those the poll found a socket of theirs for.
    std::vector<std::shared_ptr<Transfer>> running_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> in_multi_;
    // With the number of poll entries each added.
    std::vector<std::pair<std::shared_ptr<Transfer>, std::size_t>> polled_own_;
    std::vector<std::shared_ptr<Transfer>> to_wake_;
    std::vector<curl_waitfd> waiting_;
    std::vector<std::shared_ptr<Transfer>> ending_;
    std::vector<platform::http::IdleConnection*> parked_;
    SharedPlainPool& pool_;
    std::chrono::steady_clock::time_point next_idle_check_;
    std::thread thread_;
    std::thread::id thread_id_;  // thread_'s, kept after the join
};

}  // namespace testtool::outbound_detail
