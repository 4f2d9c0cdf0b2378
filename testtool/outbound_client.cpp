#include "testtool/outbound_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket_state.hpp"
#include "testtool/curl_setup.hpp"

namespace testtool {
namespace outbound_detail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t queue_limit = 262144;  // answer bytes held between the client and a relay
constexpr std::size_t resume_at = 131072;    // a paused answer goes on once the queue holds this little
constexpr std::size_t upload_piece = 32768;  // request body bytes read from the browser at once
constexpr std::size_t spare_handles = 64;    // finished transfer handles kept for reuse
constexpr auto wait_slice = 50ms;            // how often a waiting relay checks its cancellation
// The error of a request lost with a pooled connection that the test server had closed.
constexpr std::string_view server_closed_idle_text = "http: server closed idle connection";

}  // namespace

class Engine;

// The state one transfer shares between the client's thread and its relay.
struct Transfer : std::enable_shared_from_this<Transfer> {
    OutboundRequest request;  // read_body and cancelled: relay thread only

    // Made by prepare(); from the start on, the client thread's only.
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;  // in use by libcurl until the transfer ends
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool wake_queued = false;  // the relay is to be woken after this round of the loop
    bool gzip_requested = false;  // the client asked for gzip on its own
    bool connected = false;       // the connection is ready (TLS included) for the request
    int sends = 0;                // times libcurl has set out to send the request
    // Sockets libcurl opened for this transfer's own connection, and when one of them was
    // first seen connected (the TLS handshake's start).
    std::vector<platform::net::socket_handle> sockets;
    std::optional<std::chrono::steady_clock::time_point> handshake_started;

    std::mutex m;
    std::condition_variable changed;
    HeadParser parser;
    bool head_ready = false;
    // Answer body bytes not yet read by the relay: queue[queue_pos..].
    std::string queue;
    std::size_t queue_pos = 0;
    bool recv_paused = false;
    // Request body bytes not yet taken by libcurl: upload[upload_pos..].
    std::string upload;
    std::size_t upload_pos = 0;
    bool upload_wanted = false;
    bool upload_end = false;
    bool upload_failed = false;
    bool send_paused = false;
    bool resume_posted = false;
    bool done = false;
    std::string own_error;  // a failure found by the callbacks
    std::string error;      // the final failure; empty when the exchange succeeded

    ~Transfer() { curl_slist_free_all(header_list); }

    std::size_t queued() const { return queue.size() - queue_pos; }
    std::size_t upload_held() const { return upload.size() - upload_pos; }
    bool upload_open() const { return !upload_end && !upload_failed; }
};

struct Command {
    enum class Kind { start, resume, cancel } kind;
    std::shared_ptr<Transfer> transfer;
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Makes the transfer's handle with all its options, on the caller's thread.
    bool prepare(Transfer& t, const curl_setup::RoutePlan& route);
    // Wakes the transfer's relay once the current round of the client's loop is over, so that
    // what one round brings (head, body, end) costs the relay one wake-up.
    void wake_later(Transfer& t);
    // Hands a command to the client's thread; false once the client has stopped.
    bool post(Command command);
    void stop();

private:
    void run();
    void collect_finished();
    void apply(const Command& c);
    void finish(CURL* easy, CURLcode code);
    void detach(Transfer& t);
    // Ends a transfer that libcurl has not finished, with the error given.
    void end_early(Transfer& t, std::string_view error);
    void wake_all();
    // Ends transfers whose TLS handshake has run longer than its limit.
    void check_handshakes();
    // Keeps at most the idle connections the settings allow.
    void set_pool_limit();
    CURL* take_spare();
    void give_back(CURL* easy);

    CURLM* multi_ = nullptr;
    std::mutex commands_lock_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    bool sleeping_ = false;  // the loop waits in curl_multi_poll: a command must wake it
    std::mutex spare_lock_;
    std::vector<CURL*> spare_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // client thread only
    std::vector<std::shared_ptr<Transfer>> to_wake_;                 // client thread only
    std::chrono::steady_clock::time_point next_handshake_check_;
    std::thread thread_;
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    std::lock_guard<std::mutex> hold(t.m);
    switch (t.parser.feed(std::string_view(data, total))) {
        case HeadParser::Step::head_done:
            t.head_ready = true;
            t.engine->wake_later(t);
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
    const size_t total = size * count;
    std::lock_guard<std::mutex> hold(t.m);
    if (!t.head_ready) {
        // The body of an answer whose head ended without an empty line (a protocol switch).
        if (!t.parser.force_head_done()) {
            t.own_error = "malformed HTTP response: body before the status line";
            return 0;
        }
        t.head_ready = true;
    }
    if (t.queued() > 0 && t.queued() + total > queue_limit) {
        // Full: libcurl keeps this piece and reads no more until the relay has made room.
        t.recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (t.queue_pos > 0) {
        t.queue.erase(0, t.queue_pos);
        t.queue_pos = 0;
    }
    t.queue.append(data, total);
    t.engine->wake_later(t);
    return total;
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

int on_socket_opened(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<Transfer*>(user)->sockets.push_back(static_cast<platform::net::socket_handle>(fd));
    return CURL_SOCKOPT_OK;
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
        std::lock_guard<std::mutex> hold(t.m);
        t.own_error = std::string(server_closed_idle_text);
        return CURL_PREREQFUNC_ABORT;
    }
    t.connected = true;
    return CURL_PREREQFUNC_OK;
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

Engine::Engine() {
    multi_ = curl_multi_init();
    curl_setup::configure_multi(multi_, curl_setup::settings());
    thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
    stop();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
}

void Engine::stop() {
    {
        std::lock_guard<std::mutex> hold(commands_lock_);
        if (stopping_) return;
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
}

CURL* Engine::take_spare() {
    {
        std::lock_guard<std::mutex> hold(spare_lock_);
        if (!spare_.empty()) {
            CURL* easy = spare_.back();
            spare_.pop_back();
            return easy;
        }
    }
    return curl_easy_init();
}

void Engine::give_back(CURL* easy) {
    curl_easy_reset(easy);
    std::lock_guard<std::mutex> hold(spare_lock_);
    if (spare_.size() < spare_handles) {
        spare_.push_back(easy);
        return;
    }
    curl_easy_cleanup(easy);
}

bool Engine::prepare(Transfer& t, const curl_setup::RoutePlan& route) {
    CURL* easy = take_spare();
    if (easy == nullptr) return false;
    for (const auto& line : curl_setup::request_header_lines(t.request)) {
        curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
        if (grown == nullptr) {
            give_back(easy);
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
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connection_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
    t.gzip_requested = curl_setup::adds_gzip(t.request);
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

bool Engine::post(Command command) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(commands_lock_);
        if (stopping_) return false;
        commands_.push_back(std::move(command));
        wake = sleeping_;
        sleeping_ = false;  // one wake-up is enough for every command until the loop runs
    }
    if (wake) curl_multi_wakeup(multi_);
    return true;
}

void Engine::run() {
    std::vector<Command> batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(commands_lock_);
            if (stopping_) break;
            batch.swap(commands_);
        }
        for (const auto& c : batch) apply(c);
        batch.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect_finished();
        check_handshakes();
        wake_all();
        {
            std::lock_guard<std::mutex> hold(commands_lock_);
            if (stopping_) break;
            if (!commands_.empty()) continue;  // more to do: no sleep
            sleeping_ = true;
        }
        // Returns when a socket is ready, a time-out of libcurl is due, or post() woke it.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        std::lock_guard<std::mutex> hold(commands_lock_);
        sleeping_ = false;
    }
    // Stopped: every transfer still open fails.
    while (!active_.empty()) {
        std::shared_ptr<Transfer> t = active_.begin()->second;
        end_early(*t, "outbound client closed");
    }
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
}

void Engine::end_early(Transfer& t, std::string_view error) {
    {
        std::lock_guard<std::mutex> hold(t.m);
        t.done = true;
        if (t.error.empty()) t.error = std::string(error);
    }
    t.changed.notify_all();
    detach(t);  // an unfinished transfer's connection is closed, not pooled
}

void Engine::apply(const Command& c) {
    Transfer& t = *c.transfer;
    switch (c.kind) {
        case Command::Kind::start: {
            active_[t.easy] = c.transfer;
            set_pool_limit();
            if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
                end_early(t, "outbound client: cannot start the transfer");
            }
            return;
        }
        case Command::Kind::resume: {
            if (active_.find(t.easy) == active_.end()) return;
            int mask = CURLPAUSE_CONT;
            {
                std::lock_guard<std::mutex> hold(t.m);
                t.resume_posted = false;
                if (t.recv_paused) mask |= CURLPAUSE_RECV;
                if (t.send_paused) mask |= CURLPAUSE_SEND;
            }
            // May call the callbacks at once, which take the transfer's lock themselves.
            curl_easy_pause(t.easy, mask);
            return;
        }
        case Command::Kind::cancel:
            if (active_.find(t.easy) != active_.end()) end_early(t, cancelled_text);
            return;
    }
}

void Engine::finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    {
        std::lock_guard<std::mutex> hold(t->m);
        t->done = true;
        t->parser.end_of_answer();
        if (code != CURLE_OK) {
            t->error = failure_text(*t, code);
        } else if (!t->head_ready) {
            // The connection ended before the empty line that ends the head: a failure, never
            // an answer with what arrived of it.
            t->error = t->parser.head().status != 0 ? "unexpected EOF" : "malformed HTTP response: no status line";
        }
        wake_later(*t);
    }
    detach(*t);
}

void Engine::check_handshakes() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_handshake_check_) return;
    next_handshake_check_ = now + std::chrono::milliseconds(200);
    const auto limit = curl_setup::settings().tls_handshake;
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [easy, t] : active_) {
        if (t->connected || t->request.scheme != "https" || t->sockets.empty()) continue;
        if (!t->handshake_started) {
            // libcurl tells nothing between the TCP connection and the end of the handshake:
            // the socket itself shows when the connection stands.
            if (platform::net::has_peer(t->sockets.back())) t->handshake_started = now;
            continue;
        }
        if (now - *t->handshake_started > limit) late.push_back(t);
    }
    for (const auto& t : late) end_early(*t, "net/http: TLS handshake timeout");
}

void Engine::detach(Transfer& t) {
    CURL* easy = t.easy;
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
    set_pool_limit();
    give_back(easy);
}

void Engine::set_pool_limit() {
    // libcurl closes its oldest idle connection when a connection comes back while the pool
    // (connections in use included) holds more than this; each running transfer holds at most
    // one connection, and the one coming back is already idle. All relays go to the one test
    // server (or the one proxy), so the pool's idle connections are the destination's.
    const auto& s = curl_setup::settings();
    const long idle = std::min(s.idle_per_destination, s.max_connections);
    const long limit = static_cast<long>(active_.size()) + idle - 1;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(1L, limit));
}

}  // namespace outbound_detail

using outbound_detail::Command;
using outbound_detail::Engine;
using outbound_detail::Transfer;

Exchange::Exchange(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
                   std::string error)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), error_(std::move(error)) {
    finished_ = transfer_ == nullptr;
}

Exchange::~Exchange() { abandon(); }

void Exchange::abandon() {
    if (finished_) return;
    finished_ = true;
    bool open = false;
    {
        std::lock_guard<std::mutex> hold(transfer_->m);
        open = !transfer_->done;
    }
    if (open) engine_->post({Command::Kind::cancel, transfer_});
}

void Exchange::fail(std::string text, bool cancelled) {
    error_ = std::move(text);
    cancelled_ = cancelled;
    abandon();
}

bool Exchange::check_cancelled() {
    const auto& cancelled = transfer_->request.cancelled;
    if (!cancelled || !cancelled()) return false;
    fail(std::string(cancelled_text), true);
    return true;
}

bool Exchange::feed_body() {
    Transfer& t = *transfer_;
    if (!upload_piece_) upload_piece_ = std::make_unique<char[]>(outbound_detail::upload_piece);
    const std::ptrdiff_t n = t.request.read_body
                                 ? t.request.read_body(upload_piece_.get(), outbound_detail::upload_piece)
                                 : 0;
    const bool gone = n < 0 && t.request.cancelled && t.request.cancelled();
    std::lock_guard<std::mutex> hold(t.m);
    if (n > 0) {
        if (t.upload_pos > 0) {
            t.upload.erase(0, t.upload_pos);
            t.upload_pos = 0;
        }
        t.upload.append(upload_piece_.get(), static_cast<std::size_t>(n));
    } else if (n == 0) {
        t.upload_end = true;
    } else {
        t.upload_failed = true;
        if (t.own_error.empty()) {
            t.own_error = gone ? std::string(cancelled_text) : "unexpected EOF reading the request body";
        }
    }
    t.upload_wanted = t.upload_open() && t.upload_held() < outbound_detail::upload_piece;
    if (t.send_paused) {
        t.send_paused = false;
        if (!t.resume_posted) {
            t.resume_posted = true;
            engine_->post({Command::Kind::resume, transfer_});
        }
    }
    return n >= 0;
}

const ResponseHead* Exchange::await_head() {
    if (head_) return &*head_;
    if (finished_) return nullptr;
    Transfer& t = *transfer_;
    std::unique_lock<std::mutex> lock(t.m);
    for (;;) {
        if (t.head_ready) {
            head_ = t.parser.head();
            if (decompress_answer(t.gzip_requested, head_->headers)) gunzip_ = std::make_unique<GunzipBody>();
            return &*head_;
        }
        if (t.done) {
            error_ = t.error;
            finished_ = true;
            return nullptr;
        }
        if (t.upload_wanted && t.upload_open()) {
            lock.unlock();
            feed_body();
            lock.lock();
            continue;
        }
        if (t.changed.wait_for(lock, outbound_detail::wait_slice) == std::cv_status::timeout) {
            lock.unlock();
            if (check_cancelled()) return nullptr;
            lock.lock();
        }
    }
}

std::ptrdiff_t Exchange::read(char* data, std::size_t size) {
    if (!gunzip_) return read_raw(data, size);
    const std::ptrdiff_t n =
        gunzip_->read(data, size, [this](char* raw, std::size_t max) { return read_raw(raw, max); });
    if (n < 0 && !gunzip_->error().empty()) fail(gunzip_->error(), false);
    return n;
}

std::ptrdiff_t Exchange::read_raw(char* data, std::size_t size) {
    if (!head_ || (finished_ && !transfer_)) return -1;
    Transfer& t = *transfer_;
    std::unique_lock<std::mutex> lock(t.m);
    for (;;) {
        if (t.queued() > 0) {
            const std::size_t n = std::min(t.queued(), size);
            std::memcpy(data, t.queue.data() + t.queue_pos, n);
            t.queue_pos += n;
            if (t.queue_pos == t.queue.size()) {
                t.queue.clear();
                t.queue_pos = 0;
            }
            if (t.recv_paused && t.queued() <= outbound_detail::resume_at) {
                t.recv_paused = false;
                if (!t.resume_posted) {
                    t.resume_posted = true;
                    engine_->post({Command::Kind::resume, transfer_});
                }
            }
            return static_cast<std::ptrdiff_t>(n);
        }
        if (cancelled_) return -1;
        if (t.done) {
            finished_ = true;
            if (t.error.empty()) return 0;
            error_ = t.error;
            return -1;
        }
        if (t.upload_wanted && t.upload_open()) {
            lock.unlock();
            feed_body();
            lock.lock();
            continue;
        }
        if (t.changed.wait_for(lock, outbound_detail::wait_slice) == std::cv_status::timeout) {
            lock.unlock();
            if (check_cancelled()) return -1;
            lock.lock();
        }
    }
}

platform::http::Headers Exchange::trailers() const {
    if (!transfer_) return {};
    std::lock_guard<std::mutex> hold(transfer_->m);
    return transfer_->parser.trailers();
}

OutboundClient& OutboundClient::shared() {
    // Never destroyed: relays may run until the process ends.
    static OutboundClient* client = new OutboundClient();
    return *client;
}

OutboundClient::OutboundClient() = default;

OutboundClient::~OutboundClient() {
    if (engine_) engine_->stop();
}

std::shared_ptr<Engine> OutboundClient::engine() {
    std::call_once(started_, [this] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        engine_ = std::make_shared<Engine>();
    });
    return engine_;
}

bool OutboundClient::carries(const OutboundRequest& request) {
    if (expects_continue(request)) return false;
    const curl_setup::RoutePlan route = curl_setup::plan_route(
        curl_setup::process_proxy_rules(), request.scheme, request.host, false);
    return curl_setup::built_head_bound(request, route) < curl_setup::request_head_limit;
}

std::unique_ptr<Exchange> OutboundClient::send(OutboundRequest request) {
    std::shared_ptr<Engine> eng = engine();
    if (auto error = destination_error(request.scheme, request.host)) {
        return std::unique_ptr<Exchange>(new Exchange(eng, nullptr, *error));
    }
    const curl_setup::RoutePlan route = curl_setup::plan_route(
        curl_setup::process_proxy_rules(), request.scheme, request.host, false);
    if (!route.error.empty()) return std::unique_ptr<Exchange>(new Exchange(eng, nullptr, route.error));
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    if (!eng->prepare(*t, route)) {
        return std::unique_ptr<Exchange>(new Exchange(eng, nullptr, "outbound client: out of memory"));
    }
    if (!eng->post({Command::Kind::start, t})) {
        curl_easy_cleanup(t->easy);
        return std::unique_ptr<Exchange>(new Exchange(eng, nullptr, "outbound client closed"));
    }
    return std::unique_ptr<Exchange>(new Exchange(eng, t, {}));
}

}  // namespace testtool
