#pragma once
// The shared client's insides: one exchange as both threads see it (Transfer), and one of
// the client's threads (Engine, engine_set.hpp has them all), which runs libcurl's transfers
// and the plain exchanges on the client's own connections in one loop. Its jobs live in
// files of their own:
// client_engine.cpp (the loop, commands, browsers without room, the end of an exchange),
// client_curl_transfers.cpp (libcurl's transfers), client_plain_transfers.cpp (plain http
// exchanges), client_relay_side.cpp (what the relay's thread does while it waits).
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
#include <vector>

#include "testtool/outbound/engine/client_commands.hpp"
#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/gzip/gunzip_sink.hpp"
#include "testtool/outbound/engine/handle_cache.hpp"
#include "testtool/outbound/curl/handshake_watch.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/exchange_result.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/engine/plain_exchange.hpp"
#include "testtool/outbound/engine/shared_plain_pool.hpp"
#include "testtool/outbound/http1/response_head.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {

inline constexpr std::size_t upload_piece = body_piece;  // request body bytes held for libcurl
inline constexpr std::size_t spare_handles = 64;    // finished transfer handles kept for reuse

class Engine;

// One exchange, shared by the client's thread and its relay's thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
    OutboundRequest request;  // read_body and cancelled: the relay's thread only
    AnswerSink* sink = nullptr;  // the relay's sink, or the decompressor in front of it
    std::optional<GunzipSink> gunzip;  // when the client asks for gzip itself

    // The client's thread only, until done is set; then the relay's.
    Engine* engine = nullptr;
    bool wake_queued = false;  // the relay is to be woken after this round of the loop
    char error_buffer[CURL_ERROR_SIZE] = {};  // of libcurl's transfer or connect
    SendRule sends;  // asked before each send, by libcurl's callback or the plain exchange
    std::string own_error;  // a failure found by the callbacks
    // A libcurl transfer's own parts.
    struct CurlPart {
        CURL* easy = nullptr;
        curl_slist* header_list = nullptr;  // in use by libcurl until the transfer ends
        HandshakeWatch handshake;
        HeadParser parser;
        bool recv_paused = false;  // the sink has bytes waiting: libcurl holds the next piece
        CurlPart() = default;
        CurlPart(const CurlPart&) = delete;
        CurlPart& operator=(const CurlPart&) = delete;
        ~CurlPart() { curl_slist_free_all(header_list); }
    } curl;
    // A plain http exchange runs on a connection of the client's own pool instead of libcurl's
    // transfer; while that connection is being opened, opening.easy is libcurl's handle for it.
    std::unique_ptr<PlainExchange> plain;
    struct Opening {
        CURL* easy = nullptr;
        curl_socket_t adopted = CURL_SOCKET_BAD;  // its socket that stays open
    } opening;
    ExchangeResult result;
    // Where the outcome goes (empty: to the relay waiting in wait()), and what is called once
    // the sink has sent everything afterwards (empty: the caller takes the sink back at once).
    std::function<void(const ExchangeResult&)> on_result;
    std::function<void()> on_sent;
    // After libcurl is done with it: the decompressor still delivers, or the sink still sends.
    enum class Phase { running, delivering, sending } phase = Phase::running;

    // Shared, under m.
    std::mutex m;
    std::condition_variable changed;
    // Request body bytes not yet taken by libcurl: upload[upload_pos..].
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

    // Makes the transfer's handle with all its options, on the caller's thread.
    platform::Result<void> prepare(Transfer& t, const curl_setup::RoutePlan& route);
    bool post(Command command) { return commands_.post(std::move(command)); }
    const OutboundSettings& settings() const { return settings_; }
    void give_back(CURL* easy) { handles_.give_back(easy); }
    // The relay's side: waits for the end, feeding the request body and watching for the
    // browser's departure meanwhile.
    void wait(Transfer& t);
    void stop();
    bool on_own_thread() const { return std::this_thread::get_id() == thread_id_; }
    // Browser connections handed over to watch (Command::park) and not yet given back.
    std::atomic<std::size_t> parked_count{0};

    // Callbacks of libcurl, on the client's thread.
    void wake_later(Transfer& t);
    bool deliver_head(Transfer& t, const ResponseHead& parsed);
    size_t deliver_body(Transfer& t, std::string_view data);
    // Plain http exchanges: started on a pooled connection or a new one, driven as their
    // sockets allow, the connection taken back at the end.
    void prepare_plain(Transfer& t);

private:
    // Where the entries of the plain exchanges' connections and of the idle browsers begin
    // in the poll's list.
    struct PollPlan {
        std::size_t first_plain = 0;
        std::size_t first_parked = 0;
    };
    void run();
    // Fills the poll's list: browsers without room, plain connections, idle browsers.
    PollPlan plan_poll();
    // Adds the browser's connection of an exchange whose sink waits for room.
    void watch_room(const Transfer& t);
    // After the stop: everything still open ends.
    void close_all();
    void apply(const Command& c);
    void start_plain(Transfer& t);
    void connect_plain(Transfer& t);
    void connected(Transfer& t, CURLcode code);
    void drive_plain(Transfer& t);
    // Moves the request body that the relay has read into the plain exchange; false when
    // the relay failed to read it.
    bool pull_body(Transfer& t);
    // Delivers an answer's body piece to the sink; false on failure.
    bool deliver_piece(Transfer& t, std::string_view data);
    // Notes why the sink failed: the browser's side, or what the sink says.
    static void note_sink_failure(Transfer& t);
    void collect_finished();
    void finish(CURL* easy, CURLcode code);
    // Ends a transfer that libcurl has not finished.
    void end_early(Transfer& t, std::string_view error);
    // libcurl is done with the transfer: what the sink holds back is delivered first.
    void complete(Transfer& t);
    // Reports the outcome, then waits for the sink to send what it holds.
    void report(Transfer& t);
    void detach(Transfer& t);
    // Moves waiting answer bytes to browsers with room again, and resumes their transfers.
    void serve_waiting_sinks();
    // Moves what waits for the browser as far as it goes now; false when the sink failed.
    bool move_waiting_output(Transfer& t);
    // Moves on the transfers that libcurl is done with.
    void serve_ending();
    // The sink has sent everything (or failed): the last call on the transfer's behalf.
    static void sent(Transfer& t);
    void close_expired_idle();
    // Serves the idle browser connections that poll found readable.
    void serve_parked(std::size_t first_entry);
    // Drives the plain exchanges whose connections poll found ready.
    void serve_plain(std::size_t first_entry);
    void update_pool_limit();
    void wake_all();
    bool feed_body(Transfer& t, char* piece);

    const OutboundSettings settings_;
    CURLM* multi_ = nullptr;
    CommandQueue commands_;
    HandleCache handles_{spare_handles};
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // client thread only
    std::vector<std::shared_ptr<Transfer>> to_wake_;                 // client thread only
    std::vector<curl_waitfd> waiting_;                               // client thread only
    std::vector<std::shared_ptr<Transfer>> ending_;                  // client thread only
    std::vector<platform::http::IdleConnection*> parked_;            // client thread only
    std::vector<std::shared_ptr<Transfer>> polled_plain_;            // client thread only
    std::vector<std::shared_ptr<Transfer>> plain_;                   // client thread only
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> connecting_;  // client thread only
    SharedPlainPool& pool_;
    std::chrono::steady_clock::time_point next_idle_check_;
    std::thread thread_;
    std::thread::id thread_id_;  // thread_'s, kept after the join
};

// The text of a failed libcurl transfer or connect.
std::string failure_text(const Transfer& t, CURLcode code);

}  // namespace testtool::outbound_detail
