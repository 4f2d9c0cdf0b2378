#include "testtool/outbound_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/socket_nonblocking.hpp"
#include "testtool/client_commands.hpp"
#include "testtool/curl_global.hpp"
#include "testtool/curl_setup.hpp"
#include "testtool/gunzip_body.hpp"
#include "testtool/handle_cache.hpp"
#include "testtool/handshake_watch.hpp"
#include "testtool/http1_wire.hpp"
#include "testtool/plain_exchange.hpp"
#include "testtool/plain_pool.hpp"
#include "testtool/pool_policy.hpp"
#include "testtool/response_head.hpp"

namespace testtool {
namespace outbound_detail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t upload_piece = 32768;  // request body bytes read from the browser at once
constexpr std::size_t spare_handles = 64;    // finished transfer handles kept for reuse
constexpr auto handshake_check = 200ms;      // how often the TLS handshakes are looked at
// Idle browser connections watched at most: each costs every round of the loop a poll entry
// (on Windows three system calls); beyond it a connection's own thread reads on.
constexpr std::size_t max_parked = 64;
// The error of a request lost with a pooled connection that the test server had closed.
constexpr std::string_view server_closed_idle_text = "http: server closed idle connection";

}  // namespace

class Engine;

// One exchange, shared by the client's thread and its relay's thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
    OutboundRequest request;  // read_body and cancelled: the relay's thread only
    AnswerSink* sink = nullptr;

    // The client's thread only, until done is set; then the relay's.
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;  // in use by libcurl until the transfer ends
    char error_buffer[CURL_ERROR_SIZE] = {};
    HandshakeWatch handshake;
    bool wake_queued = false;  // the relay is to be woken after this round of the loop
    bool recv_paused = false;  // the sink has bytes waiting: libcurl holds the next piece
    // A plain http exchange runs on a connection of the client's own pool instead of libcurl's
    // transfer; while that connection is being opened, connector is libcurl's handle for it.
    std::unique_ptr<PlainExchange> plain;
    CURL* connector = nullptr;
    curl_socket_t adopted = CURL_SOCKET_BAD;  // the connector's socket that stays open
    bool sent_again = false;                  // the plain request was sent a second time
    int sends = 0;             // times libcurl has set out to send the request
    HeadParser parser;
    std::unique_ptr<GunzipStream> gunzip;  // set when the answer is decompressed
    std::string own_error;                 // a failure found by the callbacks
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

    ~Transfer() { curl_slist_free_all(header_list); }

    std::size_t upload_held() const { return upload.size() - upload_pos; }
    bool upload_open() const { return !upload_end && !upload_failed; }
    // The sink, or the decompressor in front of it, holds bytes not yet delivered.
    bool output_waiting() const { return sink->pending() > 0 || (gunzip && !gunzip->idle()); }
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Makes the transfer's handle with all its options, on the caller's thread.
    bool prepare(Transfer& t, const curl_setup::RoutePlan& route);
    bool post(Command command) { return commands_.post(std::move(command)); }
    void give_back(CURL* easy) { handles_.give_back(easy); }
    // The relay's side: waits for the end, feeding the request body and watching for the
    // browser's departure meanwhile.
    void wait(Transfer& t);
    void stop();

    // Callbacks of libcurl, on the client's thread.
    void wake_later(Transfer& t);
    bool deliver_head(Transfer& t, const ResponseHead& parsed);
    size_t deliver_body(Transfer& t, std::string_view data);
    // Plain http exchanges: started on a pooled connection or a new one, driven as their
    // sockets allow, the connection taken back at the end.
    void prepare_plain(Transfer& t);

private:
    void run();
    void apply(const Command& c);
    void start_plain(Transfer& t);
    void connect_plain(Transfer& t);
    void connected(Transfer& t, CURLcode code);
    void drive_plain(Transfer& t);
    // Moves the request body that the relay has read into the plain exchange; false when
    // the relay failed to read it.
    bool pull_body(Transfer& t);
    // Delivers an answer's body piece to the sink, through the decompressor if there is one.
    bool deliver_piece(Transfer& t, std::string_view data);
    void collect_finished();
    void finish(CURL* easy, CURLcode code);
    // Ends a transfer that libcurl has not finished.
    void end_early(Transfer& t, std::string_view error);
    // libcurl is done with the transfer: what the decompressor holds is delivered first.
    void complete(Transfer& t);
    // Reports the outcome, then waits for the sink to send what it holds.
    void report(Transfer& t);
    void detach(Transfer& t);
    // Moves waiting answer bytes to browsers with room again, and resumes their transfers.
    void serve_waiting_sinks();
    // Moves on the transfers that libcurl is done with.
    void serve_ending();
    // The sink has sent everything (or failed): the last call on the transfer's behalf.
    static void sent(Transfer& t);
    void check_handshakes();
    // Serves the idle browser connections that poll found readable.
    void serve_parked(std::size_t first_entry);
    // Drives the plain exchanges whose connections poll found ready.
    void serve_plain(std::size_t first_entry);
    void update_pool_limit();
    void wake_all();
    bool feed_body(Transfer& t, char* piece);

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
    PlainPool pool_{static_cast<std::size_t>(curl_setup::settings().idle_per_destination),
                    std::chrono::seconds(curl_setup::settings().idle_seconds)};
    std::chrono::steady_clock::time_point next_handshake_check_;
    std::thread thread_;
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    switch (t.parser.feed(std::string_view(data, total))) {
        case HeadParser::Step::head_done:
            if (!t.engine->deliver_head(t, t.parser.head())) return 0;
            break;
        case HeadParser::Step::error:
            t.own_error = t.parser.error();
            return 0;
        default:
            break;
    }
    return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return t.engine->deliver_body(t, std::string_view(data, size * count));
}

size_t on_upload(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        const size_t n = std::min(t.upload_held(), size * count);
        std::memcpy(data, t.upload.data() + t.upload_pos, n);
        t.upload_pos += n;
        if (t.upload_pos == t.upload.size()) {
            t.upload.clear();
            t.upload_pos = 0;
        }
        if (t.upload_open() && !t.upload_wanted && t.upload_held() < upload_piece) {
            t.upload_wanted = true;
            t.engine->wake_later(t);
        }
        return n;
    }
    if (t.upload_failed) return CURL_READFUNC_ABORT;
    if (t.upload_end) return 0;
    t.upload_wanted = true;
    t.send_paused = true;
    t.engine->wake_later(t);
    return CURL_READFUNC_PAUSE;
}

// libcurl sends a request again on a fresh connection when a pooled one died before any byte
// of the answer: the usual retry of an idempotent request, kept for GET and HEAD without a
// body. Any other request is never sent twice.
bool may_send_again(const OutboundRequest& r) {
    return (r.method == "GET" || r.method == "HEAD") && r.body_length == 0;
}

int on_connection_ready(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (++t.sends > 1 && !may_send_again(t.request)) {
        t.own_error = std::string(server_closed_idle_text);
        return CURL_PREREQFUNC_ABORT;
    }
    t.handshake.ready();
    return CURL_PREREQFUNC_OK;
}

// A connector's sockets close here, but for the one that the plain exchange takes over.
int on_close_socket(void* user, curl_socket_t s) {
    auto& t = *static_cast<Transfer*>(user);
    if (s != CURL_SOCKET_BAD && s == t.adopted) {
        t.adopted = CURL_SOCKET_BAD;
        return 0;
    }
    platform::net::close_connection(static_cast<platform::net::socket_handle>(s));
    return 0;
}

std::string failure_text(const Transfer& t, CURLcode code) {
    if (!t.own_error.empty()) return t.own_error;
    // A pooled connection died after part of the body went out: libcurl would have to send it
    // again from the start, which it cannot (and must not) do.
    if (code == CURLE_SEND_FAIL_REWIND) return std::string(server_closed_idle_text);
    if (t.error_buffer[0] != '\0') return t.error_buffer;
    return curl_easy_strerror(code);
}

}  // namespace

Engine::Engine() : multi_(curl_multi_init()), commands_(multi_) {
    curl_setup::configure_multi(multi_, curl_setup::settings());
    thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
    stop();
    curl_multi_cleanup(multi_);
}

void Engine::stop() {
    if (commands_.stop() && thread_.joinable()) thread_.join();
}

bool Engine::prepare(Transfer& t, const curl_setup::RoutePlan& route) {
    CURL* easy = handles_.take();
    if (easy == nullptr) return false;
    for (const auto& line : curl_setup::request_header_lines(t.request)) {
        curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
        if (grown == nullptr) {
            handles_.give_back(easy);
            return false;
        }
        t.header_list = grown;
    }
    const auto& s = curl_setup::settings();
    curl_setup::configure_connection(easy, s, t.request.scheme == "https");
    curl_setup::apply_route(easy, route);
    curl_setup::configure_request(easy, t.request,
                                  curl_setup::request_target(t.request, route.absolute_form),
                                  t.header_list);
    t.handshake.attach(easy, t.request.scheme == "https");
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connection_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    t.easy = easy;
    t.engine = this;
    return true;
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
    // A copy only for an answer that may be decompressed, whose head then changes.
    std::optional<ResponseHead> decoded;
    if (t.request.gzip && parsed.status != 101 && parsed.headers.has("Content-Encoding")) {
        decoded = parsed;
        if (decompress_answer(true, decoded->headers)) t.gunzip = std::make_unique<GunzipStream>();
    }
    if (auto taken = t.sink->take_head(decoded ? *decoded : parsed); !taken) {
        t.own_error = taken.error();
        return false;
    }
    t.result.head_delivered = true;
    return true;
}

size_t Engine::deliver_body(Transfer& t, std::string_view data) {
    if (!t.result.head_delivered) {
        // The body of an answer whose head ended without an empty line.
        if (!t.parser.force_head_done()) {
            t.own_error = "malformed HTTP response: body before the status line";
            return 0;
        }
        if (!deliver_head(t, t.parser.head())) return 0;
    }
    if (t.output_waiting()) {
        // The browser has no room: libcurl keeps this piece until the transfer resumes.
        t.recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return deliver_piece(t, data) ? data.size() : 0;
}

bool Engine::deliver_piece(Transfer& t, std::string_view data) {
    if (!t.gunzip) {
        if (!t.sink->body(data)) {
            t.result.sink_failed = true;
            return false;
        }
        return true;
    }
    t.gunzip->take(data);
    switch (t.gunzip->deliver(*t.sink)) {
        case GunzipStream::Step::sink_failed:
            t.result.sink_failed = true;
            return false;
        case GunzipStream::Step::failed:
            t.own_error = t.gunzip->error();
            return false;
        default:
            return true;
    }
}

void Engine::run() {
    std::vector<Command> batch;
    for (;;) {
        if (!commands_.take(batch)) {
            // Stopped: an idle connection handed over meanwhile goes back to its thread.
            for (const auto& c : batch) {
                if (c.kind == Command::Kind::park) c.idle->release();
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
        check_handshakes();
        wake_all();
        // Browsers without room are watched in the same poll as libcurl's sockets.
        waiting_.clear();
        for (const auto& [easy, t] : active_) {
            if (t->sink->pending() > 0) {
                waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(t->sink->socket()),
                                               CURL_WAIT_POLLOUT, 0});
            }
        }
        for (const auto& t : ending_) {
            if (t->sink->pending() > 0) {
                waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(t->sink->socket()),
                                               CURL_WAIT_POLLOUT, 0});
            }
        }
        // Plain exchanges: their browsers without room, and their own connections.
        polled_plain_.clear();
        for (const auto& t : plain_) {
            if (t->sink->pending() > 0) {
                waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(t->sink->socket()),
                                               CURL_WAIT_POLLOUT, 0});
            }
        }
        const std::size_t first_plain = waiting_.size();
        for (const auto& t : plain_) {
            if (t->plain->socket() == platform::net::no_socket) continue;  // still connecting
            short events = 0;
            if (!t->output_waiting()) events |= CURL_WAIT_POLLIN;
            if (t->plain->wants_write()) events |= CURL_WAIT_POLLOUT;
            if (events == 0) continue;
            waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(t->plain->socket()), events, 0});
            polled_plain_.push_back(t);
        }
        // And idle browser connections for their next request.
        const std::size_t first_parked = waiting_.size();
        for (const auto* c : parked_) {
            waiting_.push_back(curl_waitfd{static_cast<curl_socket_t>(c->socket()), CURL_WAIT_POLLIN, 0});
        }
        // Idle connections beyond the pool's number close once no request has taken them.
        const auto surplus_due = pool_.trim(std::chrono::steady_clock::now());
        if (!commands_.may_sleep()) {
            if (!parked_.empty() || !polled_plain_.empty()) {
                curl_multi_wait(multi_, waiting_.data(), static_cast<unsigned>(waiting_.size()), 0, nullptr);
                serve_plain(first_plain);
                serve_parked(first_parked);
            }
            continue;
        }
        // Returns when a socket is ready, a time-out of libcurl is due, or a command came.
        int timeout_ms = 1000;
        if (surplus_due) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*surplus_due - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, timeout_ms));
        }
        curl_multi_poll(multi_, waiting_.data(), static_cast<unsigned>(waiting_.size()), timeout_ms,
                        nullptr);
        commands_.woke();
        serve_plain(first_plain);
        serve_parked(first_parked);
    }
    // Stopped: idle connections go back to their threads, every transfer still open fails.
    for (auto* c : std::exchange(parked_, {})) c->release();
    while (!plain_.empty()) {
        std::shared_ptr<Transfer> t = plain_.front();
        end_early(*t, "outbound client closed");
    }
    pool_.close_all();
    while (!active_.empty()) {
        std::shared_ptr<Transfer> t = active_.begin()->second;
        end_early(*t, "outbound client closed");
    }
    for (auto& t : std::exchange(ending_, {})) {
        if (t->phase == Transfer::Phase::delivering) {
            t->result.error = "outbound client closed";
            report(*t);
        }
    }
    for (auto& t : std::exchange(ending_, {})) sent(*t);
    wake_all();
}

void Engine::serve_waiting_sinks() {
    std::vector<std::shared_ptr<Transfer>> resume;
    std::vector<std::shared_ptr<Transfer>> failed;
    for (const auto& [easy, t] : active_) {
        if (!t->output_waiting()) continue;
        if (t->sink->pending() > 0 && !t->sink->drain()) {
            t->result.sink_failed = true;
            failed.push_back(t);
            continue;
        }
        if (t->sink->pending() == 0 && t->gunzip && !t->gunzip->idle()) {
            const auto step = t->gunzip->deliver(*t->sink);
            if (step == GunzipStream::Step::sink_failed) {
                t->result.sink_failed = true;
                failed.push_back(t);
                continue;
            }
            if (step == GunzipStream::Step::failed) {
                t->own_error = t->gunzip->error();
                failed.push_back(t);
                continue;
            }
        }
        if (t->recv_paused && !t->output_waiting()) resume.push_back(t);
    }
    std::vector<std::shared_ptr<Transfer>> plain_resume;
    for (const auto& t : plain_) {
        if (!t->output_waiting()) continue;
        if (t->sink->pending() > 0 && !t->sink->drain()) {
            t->result.sink_failed = true;
            failed.push_back(t);
            continue;
        }
        if (t->sink->pending() == 0 && t->gunzip && !t->gunzip->idle()) {
            const auto step = t->gunzip->deliver(*t->sink);
            if (step == GunzipStream::Step::sink_failed) {
                t->result.sink_failed = true;
                failed.push_back(t);
                continue;
            }
            if (step == GunzipStream::Step::failed) {
                t->own_error = t->gunzip->error();
                failed.push_back(t);
                continue;
            }
        }
        if (!t->output_waiting()) plain_resume.push_back(t);
    }
    for (const auto& t : failed) end_early(*t, t->own_error.empty() ? "browser connection failed" : t->own_error);
    for (const auto& t : plain_resume) {
        if (t->plain) drive_plain(*t);
    }
    for (const auto& t : resume) {
        t->recv_paused = false;
        bool send_paused = false;
        {
            std::lock_guard<std::mutex> hold(t->m);
            send_paused = t->send_paused;
        }
        // May call the callbacks at once: the held piece is delivered now.
        curl_easy_pause(t->easy, send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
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
        }
    }
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
}

void Engine::apply(const Command& c) {
    if (c.kind == Command::Kind::park) {
        if (parked_.size() < max_parked) {
            parked_.push_back(c.idle);
        } else {
            c.idle->release();
        }
        return;
    }
    Transfer& t = *c.transfer;
    switch (c.kind) {
        case Command::Kind::park:
            return;
        case Command::Kind::start:
            if (t.plain) {
                start_plain(t);
                return;
            }
            active_[t.easy] = c.transfer;
            update_pool_limit();
            if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
                end_early(t, "outbound client: cannot start the transfer");
            }
            return;
        case Command::Kind::resume: {
            if (t.plain) {
                {
                    std::lock_guard<std::mutex> hold(t.m);
                    t.resume_posted = false;
                }
                drive_plain(t);
                return;
            }
            if (t.easy == nullptr || active_.find(t.easy) == active_.end()) return;
            int mask = CURLPAUSE_CONT;
            {
                std::lock_guard<std::mutex> hold(t.m);
                t.resume_posted = false;
                if (t.send_paused) mask |= CURLPAUSE_SEND;
            }
            if (t.recv_paused) mask |= CURLPAUSE_RECV;
            curl_easy_pause(t.easy, mask);
            return;
        }
        case Command::Kind::cancel: {
            if (t.plain || (t.easy != nullptr && active_.find(t.easy) != active_.end())) {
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

void Engine::finish(CURL* easy, CURLcode code) {
    if (const auto c = connecting_.find(easy); c != connecting_.end()) {
        std::shared_ptr<Transfer> t = c->second;
        connected(*t, code);
        return;
    }
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    t->parser.end_of_answer();
    std::string error;
    if (code != CURLE_OK) {
        std::string upload_error;
        {
            std::lock_guard<std::mutex> hold(t->m);
            upload_error = t->upload_error;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && !upload_error.empty()) {
            error = upload_error;  // the request body failed, not the exchange
            t->result.cancelled = error == cancelled_text;
        } else {
            error = failure_text(*t, code);
        }
    } else if (!t->result.head_delivered) {
        // The connection ended before the empty line that ends the head: a failure, never an
        // answer with what arrived of it.
        error = t->parser.head().status != 0 ? "unexpected EOF" : "malformed HTTP response: no status line";
    }
    t->result.error = std::move(error);
    t->result.trailers = t->parser.trailers();
    complete(*t);
}

void Engine::end_early(Transfer& t, std::string_view error) {
    if (t.result.error.empty()) t.result.error = std::string(error);
    complete(t);  // an unfinished transfer's connection is closed, not pooled
}

void Engine::complete(Transfer& t) {
    detach(t);
    if (t.result.error.empty() && !t.result.sink_failed && t.gunzip && !t.gunzip->idle()) {
        t.phase = Transfer::Phase::delivering;
        ending_.push_back(t.shared_from_this());
        return;
    }
    report(t);
}

void Engine::report(Transfer& t) {
    if (t.result.error.empty() && !t.result.sink_failed && t.gunzip && !t.gunzip->finish()) {
        t.result.error = t.gunzip->error();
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
        // Delivering what the decompressor holds.
        if (t->sink->pending() > 0 && !t->sink->drain()) {
            t->result.sink_failed = true;
            t->result.error = "browser connection failed";
            report(*t);
            continue;
        }
        if (t->sink->pending() > 0) {
            ending_.push_back(t);
            continue;
        }
        switch (t->gunzip->deliver(*t->sink)) {
            case GunzipStream::Step::waiting:
                ending_.push_back(t);
                continue;
            case GunzipStream::Step::sink_failed:
                t->result.sink_failed = true;
                t->result.error = "browser connection failed";
                break;
            case GunzipStream::Step::failed:
                t->result.error = t->gunzip->error();
                break;
            case GunzipStream::Step::delivered:
                break;
        }
        report(*t);
    }
}

void Engine::detach(Transfer& t) {
    if (t.connector != nullptr) {
        CURL* easy = std::exchange(t.connector, nullptr);
        connecting_.erase(easy);
        t.adopted = CURL_SOCKET_BAD;
        curl_multi_remove_handle(multi_, easy);  // closes what it opened
        handles_.give_back(easy);
        update_pool_limit();
    }
    if (t.plain) {
        t.plain.reset();  // an unfinished exchange's connection is closed
        const auto it = std::find_if(plain_.begin(), plain_.end(), [&](const auto& p) { return p.get() == &t; });
        if (it != plain_.end()) plain_.erase(it);
    }
    if (t.easy == nullptr) return;
    CURL* easy = t.easy;
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
    update_pool_limit();
    handles_.give_back(easy);
    t.easy = nullptr;
}

void Engine::update_pool_limit() {
    // Connections being opened for plain exchanges wait in libcurl's pool until taken over.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      pool_limit(active_.size() + connecting_.size(), curl_setup::settings().idle_per_destination,
                                 curl_setup::settings().max_connections));
}

void Engine::prepare_plain(Transfer& t) {
    const OutboundRequest& r = t.request;
    auto body = PlainExchange::Body::none;
    if (r.method != "HEAD" && r.body_length != 0) {
        body = r.body_length < 0 ? PlainExchange::Body::chunked : PlainExchange::Body::length;
    }
    t.plain = std::make_unique<PlainExchange>(request_head(r), r.method == "HEAD", body);
    t.engine = this;
}

void Engine::start_plain(Transfer& t) {
    plain_.push_back(t.shared_from_this());
    const auto s = pool_.take(t.request.host, std::chrono::steady_clock::now());
    if (s == platform::net::no_socket) {
        connect_plain(t);
        return;
    }
    t.plain->attach(s, true);
    drive_plain(t);
}

void Engine::connect_plain(Transfer& t) {
    CURL* easy = handles_.take();
    if (easy == nullptr) {
        end_early(t, "outbound client: out of memory");
        return;
    }
    // libcurl resolves the name and opens the connection within the client's time limits,
    // and hands its socket over.
    curl_setup::configure_connection(easy, curl_setup::settings(), false);
    curl_setup::apply_route(easy, curl_setup::RoutePlan{});
    const std::string url = "http://" + t.request.host + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    t.error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &t);
    t.connector = easy;
    connecting_[easy] = t.shared_from_this();
    update_pool_limit();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        end_early(t, "outbound client: cannot start the transfer");
    }
}

void Engine::connected(Transfer& t, CURLcode code) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(t.connector, CURLINFO_ACTIVESOCKET, &s);
    t.adopted = s;
    CURL* easy = std::exchange(t.connector, nullptr);
    connecting_.erase(easy);
    curl_multi_remove_handle(multi_, easy);  // closes every socket but the adopted one
    handles_.give_back(easy);
    update_pool_limit();
    // The socket is the exchange's only once libcurl has let go of it.
    const bool taken = s != CURL_SOCKET_BAD && t.adopted == CURL_SOCKET_BAD;
    t.adopted = CURL_SOCKET_BAD;
    if (!taken) {
        end_early(t, code != CURLE_OK ? failure_text(t, code) : "outbound client: connection not handed over");
        return;
    }
    t.plain->attach(static_cast<platform::net::socket_handle>(s), false);
    drive_plain(t);
}

bool Engine::pull_body(Transfer& t) {
    if (!t.plain->body_wanted()) return true;
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        t.plain->add_body(std::string_view(t.upload).substr(t.upload_pos));
        t.upload.clear();
        t.upload_pos = 0;
    }
    if (t.upload_failed) return false;
    if (t.upload_end) {
        t.plain->end_body();
        return true;
    }
    // More is to come: the relay reads it when asked, and resumes the exchange.
    t.send_paused = true;
    if (!t.upload_wanted) {
        t.upload_wanted = true;
        wake_later(t);
    }
    return true;
}

void Engine::drive_plain(Transfer& t) {
    for (;;) {
        if (!pull_body(t)) {
            std::string error;
            {
                std::lock_guard<std::mutex> hold(t.m);
                error = t.upload_error;
            }
            t.result.cancelled = error == cancelled_text;
            end_early(t, error);
            return;
        }
        switch (t.plain->pump(!t.output_waiting())) {
            case PlainExchange::Event::none: {
                bool more = false;
                if (t.plain->body_wanted()) {
                    std::lock_guard<std::mutex> hold(t.m);
                    more = t.upload_held() > 0 || !t.upload_open();
                }
                if (more) continue;
                return;
            }
            case PlainExchange::Event::head:
                if (!deliver_head(t, t.plain->head())) {
                    end_early(t, t.own_error);
                    return;
                }
                continue;
            case PlainExchange::Event::body:
                if (!deliver_piece(t, t.plain->piece())) {
                    end_early(t, t.own_error.empty() ? "browser connection failed" : t.own_error);
                    return;
                }
                continue;
            case PlainExchange::Event::end: {
                t.result.trailers = t.plain->trailers();
                const auto s = t.plain->take_back();
                if (s != platform::net::no_socket) pool_.give_back(t.request.host, s, std::chrono::steady_clock::now());
                complete(t);
                return;
            }
            case PlainExchange::Event::failed:
                end_early(t, t.plain->error());
                return;
            case PlainExchange::Event::lost:
                // The test server had closed the pooled connection: sent again on a new one
                // only when that is safe.
                if (!t.sent_again && may_send_again(t.request)) {
                    t.sent_again = true;
                    connect_plain(t);
                    return;
                }
                end_early(t, server_closed_idle_text);
                return;
        }
    }
}

void Engine::serve_plain(std::size_t first_entry) {
    std::vector<std::shared_ptr<Transfer>> ready;
    for (std::size_t i = 0; i < polled_plain_.size(); ++i) {
        if (waiting_[first_entry + i].revents != 0) ready.push_back(polled_plain_[i]);
    }
    for (const auto& t : ready) {
        if (t->plain && t->plain->socket() != platform::net::no_socket) drive_plain(*t);
    }
}

void Engine::check_handshakes() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_handshake_check_) return;
    next_handshake_check_ = now + handshake_check;
    pool_.close_expired(now);
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [easy, t] : active_) {
        if (t->handshake.late(now)) late.push_back(t);
    }
    for (const auto& t : late) end_early(*t, handshake_timeout_text);
}

bool Engine::feed_body(Transfer& t, char* piece) {
    const std::ptrdiff_t n = t.request.read_body ? t.request.read_body(piece, upload_piece) : 0;
    const bool gone = n < 0 && is_cancelled(t.request);
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(t.m);
        if (n > 0) {
            if (t.upload_pos > 0) {
                t.upload.erase(0, t.upload_pos);
                t.upload_pos = 0;
            }
            t.upload.append(piece, static_cast<std::size_t>(n));
        } else if (n == 0) {
            t.upload_end = true;
        } else {
            t.upload_failed = true;
            t.upload_error = gone ? std::string(cancelled_text) : "unexpected EOF reading the request body";
        }
        t.upload_wanted = t.upload_open() && t.upload_held() < upload_piece;
        if (t.send_paused) {
            t.send_paused = false;
            resume = !t.resume_posted;
            t.resume_posted = true;
        }
    }
    if (resume) post({Command::Kind::resume, t.shared_from_this()});
    return n >= 0;
}

void Engine::wait(Transfer& t) {
    std::unique_ptr<char[]> piece;
    bool cancel_posted = false;
    std::unique_lock<std::mutex> lock(t.m);
    while (!t.done) {
        if (t.upload_wanted && t.upload_open()) {
            lock.unlock();
            if (!piece) piece = std::make_unique<char[]>(upload_piece);
            feed_body(t, piece.get());
            lock.lock();
            continue;
        }
        if (t.changed.wait_for(lock, std::chrono::milliseconds(cancel_check_ms)) == std::cv_status::timeout && !cancel_posted) {
            lock.unlock();
            if (is_cancelled(t.request)) {
                cancel_posted = true;
                post({Command::Kind::cancel, t.shared_from_this()});
            }
            lock.lock();
        }
    }
}

}  // namespace outbound_detail

using outbound_detail::Command;
using outbound_detail::Engine;
using outbound_detail::Transfer;

OutboundClient& OutboundClient::shared() {
    // Never destroyed: relays may run until the process ends.
    static OutboundClient* client = new OutboundClient();
    return *client;
}

OutboundClient::OutboundClient() = default;

// Without a first request there is no engine to stop. Callers holding the shared pointer keep the
// engine object alive beyond this.
OutboundClient::~OutboundClient() {
    if (engine_) engine_->stop();
}

std::shared_ptr<Engine> OutboundClient::engine() {
    // Several relay threads may arrive here at once: one starts libcurl and makes the engine, and
    // the others wait until it is there.
    std::call_once(started_, [this] {
        start_curl();
        engine_ = std::make_shared<Engine>();
    });
    return engine_;
}

bool OutboundClient::park(platform::http::IdleConnection& connection) {
    return engine()->post({Command::Kind::park, nullptr, &connection});
}

bool OutboundClient::carries(const OutboundRequest& request) {
    if (expects_continue(request)) return false;
    const auto route = curl_setup::plan_route(curl_setup::process_proxy_rules(), request.scheme,
                                              request.host, false);
    // A refused route fails before anything is built: the direct form bounds it.
    const curl_setup::RoutePlan plan = route ? *route : curl_setup::RoutePlan{};
    // Compares an upper bound, not the exact size, so a head close to the limit may be turned down
    // as well.
    return curl_setup::built_head_bound(request, plan) < curl_setup::request_head_limit;
}

namespace outbound_detail {

// Plans, prepares and starts one transfer; nullptr when it fails before anything is sent
// (error tells why).
std::shared_ptr<Transfer> launch(Engine& engine, OutboundRequest request, AnswerSink& sink,
                                 std::function<void(const ExchangeResult&)>& done,
                                 std::function<void()>& sent, std::string& error) {
    const auto route = curl_setup::plan_exchange(request, false);
    if (!route) {
        error = route.error();
        return nullptr;
    }
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->sink = &sink;
    if (!route->proxy && t->request.scheme == "http") {
        engine.prepare_plain(*t);  // on a connection of the client's own pool
    } else if (!engine.prepare(*t, *route)) {
        error = "outbound client: out of memory";
        return nullptr;
    }
    t->on_result = std::move(done);
    t->on_sent = std::move(sent);
    // Before the post, because the engine's thread may deliver to the sink as soon as it has the
    // command.
    sink.set_nonblocking(true);
    if (engine.post({Command::Kind::start, t})) return t;
    // The engine took no command, so what was handed over is undone: the sink blocks again, the
    // handle goes back, and the caller gets done and sent returned to report the failure itself.
    sink.set_nonblocking(false);
    if (t->easy != nullptr) engine.give_back(t->easy);
    done = std::move(t->on_result);
    sent = std::move(t->on_sent);
    error = "outbound client closed";
    return nullptr;
}

}  // namespace outbound_detail

ExchangeResult OutboundClient::exchange(OutboundRequest request, AnswerSink& sink) {
    std::shared_ptr<Engine> eng = engine();
    std::function<void(const ExchangeResult&)> done;  // none: the outcome comes to wait()
    std::function<void()> sent;
    ExchangeResult failed;
    auto t = outbound_detail::launch(*eng, std::move(request), sink, done, sent, failed.error);
    if (!t) return failed;
    eng->wait(*t);
    sink.set_nonblocking(false);
    return std::move(t->result);
}

std::function<void()> OutboundClient::start(OutboundRequest request, AnswerSink& sink,
                                            std::function<void(const ExchangeResult&)> done,
                                            std::function<void()> sent) {
    std::shared_ptr<Engine> eng = engine();
    ExchangeResult failed;
    auto t = outbound_detail::launch(*eng, std::move(request), sink, done, sent, failed.error);
    if (t) {
        // A weak pointer, so that a kept cancel function does not prolong the engine's life; once
        // the engine is gone, the call does nothing. The transfer is held strongly and stays valid
        // for a late cancel.
        std::weak_ptr<Engine> weak_engine = eng;
        return [weak_engine, t] {
            if (auto e = weak_engine.lock()) e->post({Command::Kind::cancel, t});
        };
    }
    // Failed before anything was sent: reported at once, on this thread.
    done(failed);
    sent();
    return [] {};
}

}  // namespace testtool
