#include "testtool/outbound/engine/own_connection_exchange.hpp"

#include <algorithm>
#include <mutex>

#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/engine/curl_exchange.hpp"
#include "testtool/outbound/error_texts.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"

namespace testtool::outbound_detail {
namespace {

constexpr std::size_t fill_piece = AnswerReader::max_piece;  // answer bytes read at once
// While the connection is being opened libcurl runs at least this often, as in a blocking
// transfer: its progress callback enforces the TLS handshake's limit.
constexpr auto connect_tick = std::chrono::milliseconds(1000);

int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*) {
    static_cast<OwnConnectionExchange*>(user)->on_socket(s, what);
    return 0;
}

}  // namespace

OwnConnectionExchange::OwnConnectionExchange(Engine& engine, Transfer& t, const RoutePlan& route)
    : engine_(engine), t_(t), route_(tunnelled(route)), reader_(t.request.method == "HEAD") {
    const OutboundRequest& r = t.request;
    has_body_ = r.method != "HEAD" && r.body_length != 0 && r.read_body;
    chunked_ = r.body_length < 0;
}

OwnConnectionExchange::~OwnConnectionExchange() { close(); }

void OwnConnectionExchange::on_socket(curl_socket_t s, int what) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(), [s](const auto& e) { return e.first == s; });
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets_.end()) sockets_.erase(it);
        return;
    }
    short events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= CURL_WAIT_POLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= CURL_WAIT_POLLOUT;
    if (it != sockets_.end()) {
        it->second = events;
    } else {
        sockets_.emplace_back(s, events);
    }
}

void OwnConnectionExchange::start() {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
        engine_.end_early(t_, out_of_memory_text);
        return;
    }
    const OutboundSettings& s = engine_.settings();
    curl_setup::configure_connection(easy_, s, false);
    curl_setup::apply_route(easy_, route_);
    const std::string url = t_.request.scheme + "://" + t_.request.host + "/";
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    handshake_.attach(easy_, t_.request.scheme == "https", s.tls_handshake);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        engine_.end_early(t_, cannot_start_text);
        return;
    }
    connect_step();
}

void OwnConnectionExchange::connect_step() {
    // Every socket's transfer runs, ready or not (libcurl looks itself), then the timers, then
    // the transfer itself, which also calls its progress callback.
    int running = 0;
    const auto sockets = sockets_;
    for (const auto& entry : sockets) curl_multi_socket_action(multi_, entry.first, 0, &running);
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    curl_multi_perform(multi_, &running);
    long ms = -1;
    curl_multi_timeout(multi_, &ms);
    tick_at_ = Clock::now() + (ms < 0 ? connect_tick : std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), connect_tick));
    int left = 0;
    const CURLMsg* msg = nullptr;
    while ((msg = curl_multi_info_read(multi_, &left)) != nullptr && msg->msg != CURLMSG_DONE) {
    }
    if (msg == nullptr) return;  // still opening
    const CURLcode code = msg->data.result;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd);
    if (code != CURLE_OK || fd == CURL_SOCKET_BAD) {
        engine_.end_early(t_, failure_text("", handshake_.timed_out(), error_buffer_, code));
        return;
    }
    HandshakeWatch::detach(easy_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    sockets_.clear();
    stream_ = std::make_unique<CurlStream>(std::exchange(multi_, nullptr), std::exchange(easy_, nullptr),
                                           static_cast<platform::net::socket_handle>(fd));
    phase_ = Phase::head;
    out_ = request_head(t_.request);
    drive();
}

void OwnConnectionExchange::close() {
    phase_ = Phase::over;
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(std::exchange(easy_, nullptr));
    if (multi_ != nullptr) curl_multi_cleanup(std::exchange(multi_, nullptr));
    sockets_.clear();
    stream_.reset();  // an unfinished exchange's connection is closed
}

void OwnConnectionExchange::resume() {
    {
        std::lock_guard<std::mutex> hold(t_.m);
        t_.resume_posted = false;
    }
    if (stream_) drive();
}

void OwnConnectionExchange::room() {
    if (stream_) drive();
}

std::size_t OwnConnectionExchange::watch(std::vector<curl_waitfd>& into, bool may_read) const {
    if (phase_ == Phase::connecting) {
        for (const auto& [s, events] : sockets_) into.push_back(curl_waitfd{s, events, 0});
        return sockets_.size();
    }
    if (!stream_) return 0;
    short events = 0;
    if (out_pos_ < out_.size()) events |= CURL_WAIT_POLLOUT;
    if (may_read && (phase_ == Phase::awaiting_continue || phase_ == Phase::answer)) events |= CURL_WAIT_POLLIN;
    if (events == 0) return 0;
    into.push_back(curl_waitfd{static_cast<curl_socket_t>(stream_->socket()), events, 0});
    return 1;
}

std::optional<Exchange::Clock::time_point> OwnConnectionExchange::due() const {
    if (phase_ == Phase::connecting && multi_ != nullptr) return tick_at_;
    if (phase_ == Phase::awaiting_continue) return continue_by_;
    return std::nullopt;
}

void OwnConnectionExchange::ready() {
    if (phase_ == Phase::connecting) {
        if (multi_ != nullptr) connect_step();
        return;
    }
    if (stream_) drive();
}

void OwnConnectionExchange::fail(std::string text) {
    failed_ = true;
    phase_ = Phase::over;
    engine_.end_early(t_, text);
}

bool OwnConnectionExchange::flush() {
    while (out_pos_ < out_.size()) {
        const std::ptrdiff_t n = stream_->write_now(std::string_view(out_).substr(out_pos_));
        if (n < 0) {
            fail(stream_->write_error());
            return false;
        }
        if (n == 0) return true;
        out_pos_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    out_pos_ = 0;
    return true;
}

bool OwnConnectionExchange::pull_body() {
    const auto taken = engine_.take_upload(t_, [this](std::string_view data) { append_body_piece(out_, data, chunked_); });
    if (taken == Engine::Upload::failed) return false;
    if (taken == Engine::Upload::ended) {
        append_body_end(out_, chunked_);
        phase_ = Phase::answer;
    }
    return true;
}

bool OwnConnectionExchange::receive() {
    if (at_end_) {
        fail(std::string(connection_closed_text));
        return false;
    }
    if (in_pos_ > 0) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    const std::size_t had = in_.size();
    in_.resize(had + fill_piece);
    const std::optional<std::ptrdiff_t> n = stream_->read_now(in_.data() + had, fill_piece);
    in_.resize(had + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n.value_or(0), 0)));
    if (!n) return false;
    if (*n < 0) {
        fail(stream_->read_error());
        return false;
    }
    if (*n == 0) at_end_ = true;
    return true;
}

AnswerReader::Step OwnConnectionExchange::step() {
    for (;;) {
        std::string_view rest(in_.data() + in_pos_, in_.size() - in_pos_);
        const AnswerReader::Step s = reader_.next(rest, at_end_);
        in_pos_ = in_.size() - rest.size();
        if (s == AnswerReader::Step::error) {
            fail(reader_.error());
            return s;
        }
        if (s != AnswerReader::Step::more) return s;
        if (!receive()) return failed_ ? AnswerReader::Step::error : AnswerReader::Step::more;
    }
}

void OwnConnectionExchange::take_head() {
    const ResponseHead& head = reader_.head();
    if (head.status == 101) {
        // The connection goes to the relay, with what arrived after the head.
        stream_->unread(in_.substr(in_pos_));
        in_.clear();
        in_pos_ = 0;
        auto switched = std::make_shared<ExchangeResult::Switched>();
        switched->head = head;
        switched->connection = std::move(stream_);
        t_.result.switched = std::move(switched);
        phase_ = Phase::over;
        engine_.complete(t_);
        return;
    }
    if (!engine_.deliver_head(t_, head)) {
        phase_ = Phase::over;
        engine_.end_early(t_, t_.own_error);
    }
}

void OwnConnectionExchange::drive() {
    Transfer& t = t_;
    for (;;) {
        if (!stream_ || !flush()) return;
        if (out_pos_ < out_.size()) return;  // waits for room on the connection
        switch (phase_) {
            case Phase::connecting:
            case Phase::over:
                return;
            case Phase::head:
                if (!has_body_) {
                    phase_ = Phase::answer;
                } else if (expects_continue(t.request)) {
                    phase_ = Phase::awaiting_continue;
                    continue_by_ = Clock::now() + std::chrono::milliseconds(engine_.settings().expect_continue_ms);
                } else {
                    phase_ = Phase::body;
                }
                continue;
            case Phase::awaiting_continue: {
                // The body waits for "100 Continue" as long as the settings say; a final answer
                // instead means it is never sent.
                const int interim = reader_.interim_answers();
                std::string_view rest(in_.data() + in_pos_, in_.size() - in_pos_);
                const AnswerReader::Step s = reader_.next(rest, at_end_);
                in_pos_ = in_.size() - rest.size();
                if (s == AnswerReader::Step::head) {
                    continue_by_.reset();
                    phase_ = Phase::answer;
                    take_head();
                    if (phase_ == Phase::over) return;
                    continue;
                }
                if (s != AnswerReader::Step::more) {
                    fail(reader_.error());
                    return;
                }
                if ((reader_.interim_answers() > interim && reader_.last_interim_status() == 100) ||
                    Clock::now() >= *continue_by_) {
                    continue_by_.reset();
                    phase_ = Phase::body;
                    continue;
                }
                if (!receive()) return;
                continue;
            }
            case Phase::body: {
                if (!pull_body()) {
                    std::string error;
                    {
                        std::lock_guard<std::mutex> hold(t.m);
                        error = t.upload_error;
                    }
                    t.result.cancelled = error == cancelled_text;
                    fail(error);
                    return;
                }
                if (out_.empty() && phase_ == Phase::body) return;  // waits for the relay
                continue;
            }
            case Phase::answer: {
                if (t.output_waiting()) return;  // waits for room at the browser
                switch (step()) {
                    case AnswerReader::Step::more:
                    case AnswerReader::Step::error:
                        return;
                    case AnswerReader::Step::head:
                        take_head();
                        if (phase_ == Phase::over) return;
                        continue;
                    case AnswerReader::Step::body:
                        if (!engine_.deliver_piece(t, reader_.piece())) {
                            phase_ = Phase::over;
                            engine_.end_early(t, t.own_error.empty() ? browser_failed_text : std::string_view(t.own_error));
                            return;
                        }
                        continue;
                    case AnswerReader::Step::end:
                        t.result.trailers = reader_.trailers();
                        phase_ = Phase::over;
                        engine_.complete(t);
                        return;
                }
                return;
            }
        }
    }
}

}  // namespace testtool::outbound_detail
