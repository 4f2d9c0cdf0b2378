// The HTTP server's own connection entry point, in process: the input is what a browser
// sends on one connection, answered by a router with the agent's /ping route and a
// catch-all in place of the pass-through. A body-less request whose path holds "defer" is
// answered the pass-through's way: deferred and completed by an event loop, which then
// watches the connection and serves such next requests itself (the quick handler); between
// other requests the connection waits in the server's own loop, which answers /ping. Crashes, hangs and leaks count, and so does an
// answer stream that a browser could not read: every answer must parse as an HTTP/1.1
// response whose framing matches the request it answers (one per request served, in order,
// a fixed error reply only at the end), and /ping must answer pong. Path cleaning is checked
// on the request line's target as well.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/idle_watch.hpp"
#include "testtool/build_config.hpp"
#include "testtool/api/cors.hpp"
#include "testtool/api/ping_route.hpp"

namespace {

namespace http = platform::http;

// Stands in for the pass-through without its network: reads the body to its end and
// answers with a short body; a path with "flush" streams it in chunks with a trailer.
void catch_all(http::ResponseWriter& w, http::Request& r) {
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
        const std::ptrdiff_t n = r.read_body(buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    w.header().set("X-Body-Length", std::to_string(total));
    if (r.path.find("flush") != std::string::npos) {
        w.header().set("Trailer", "X-Checksum");
        w.write("first piece\n");
        w.flush();
        w.write("second piece\n");
        w.trailers().set("X-Checksum", r.raw_query);
        return;
    }
    w.write("relayed " + r.method + "\n");
}

// The event loop of deferred answers: runs tasks and watches parked connections.
class Loop {
public:
    Loop() {
        FUZZ_CHECK(::pipe(wake_) == 0);
        std::thread([this] { run(); }).detach();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        const char byte = 1;
        FUZZ_CHECK(::write(wake_[1], &byte, 1) == 1);
    }
    bool park(http::IdleConnection& c) {
        post([this, &c] { parked_.push_back(&c); });
        return true;
    }

private:
    void run() {
        std::vector<pollfd> polls;
        for (;;) {
            polls.assign(1, pollfd{wake_[0], POLLIN, 0});
            for (const auto* c : parked_) polls.push_back(pollfd{c->socket(), POLLIN, 0});
            if (::poll(polls.data(), polls.size(), -1) < 0) continue;
            std::vector<http::IdleConnection*> ready;
            for (std::size_t i = 1; i < polls.size(); ++i) {
                if (polls[i].revents != 0) ready.push_back(parked_[i - 1]);
            }
            for (auto* c : ready) {
                if (c->serve_ready() == http::IdleConnection::Outcome::released) {
                    parked_.erase(std::find(parked_.begin(), parked_.end(), c));
                }
            }
            if ((polls[0].revents & POLLIN) == 0) continue;
            char drain[64];
            FUZZ_CHECK(::read(wake_[0], drain, sizeof drain) > 0);
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
        }
    }

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<http::IdleConnection*> parked_;  // the loop's thread only
};

Loop& loop() {
    static Loop* const l = new Loop;  // never ends, so never freed
    return *l;
}

// The pass-through's way with a body-less request: deferred, then written and ended by the
// loop, which takes the connection over until its next request. False when not possible.
bool answer_deferred(http::ResponseWriter& w, http::Request& r) {
    if (r.content_length != 0 || r.path.find("defer") == std::string::npos) return false;
    std::shared_ptr<http::Deferred> deferred = w.defer();
    if (!deferred) return false;
    deferred->park = [](http::IdleConnection& c) { return loop().park(c); };
    loop().post([deferred, &w, text = "deferred " + r.method + "\n"] {
        w.write(text);
        w.end();
        while (w.pending() > 0) {
            pollfd p{w.socket(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
            if (!w.drain()) break;
        }
        deferred->done();
    });
    return true;
}

// The requests the handler was called for, in order, for the answer checks.
struct Served {
    std::string method;
    std::string path;
};
std::vector<Served>& served() {
    static std::vector<Served> list;
    return list;
}

const http::Handler& handler() {
    static const http::Handler h = [] {
        auto router = std::make_shared<http::Router>();
        router->handle("/", [](http::ResponseWriter& w, http::Request& r) {
            if (!answer_deferred(w, r)) catch_all(w, r);
        });
        router->handle("/ping", testtool::cors(testtool::ping, testtool::build_config::test_server));
        return http::Handler([router](http::ResponseWriter& w, http::Request& r) {
            served().push_back({r.method, r.path});
            router->serve(w, r);
        });
    }();
    return h;
}

const http::QuickHandler& quick_handler() {
    static const http::QuickHandler q = [](http::ResponseWriter& w, http::Request& r) {
        static const http::Router router = [] {
            http::Router rt;
            rt.handle("/", catch_all, answer_deferred);
            const http::Handler ping = testtool::cors(testtool::ping, testtool::build_config::test_server);
            rt.handle("/ping", ping, http::answers_at_once(ping));
            return rt;
        }();
        if (!router.serve_quick(w, r)) return false;
        served().push_back({r.method, r.path});
        return true;
    };
    return q;
}

// Splits the input into what the browser sends at once: "\xff\xfe" ends a piece.
constexpr std::string_view piece_end = "\xff\xfe";

// The browser's side: writes the input piece by piece, each once the answers to the one
// before have stopped coming (so that the server waits idle in between), then ends its
// sending side, and reads every answer until the server closes the connection.
void play_browser(int fd, std::string_view input, std::string& answers) {
    std::size_t sent = 0;
    bool sending = true;
    char buf[65536];
    std::size_t piece = std::min(input.find(piece_end), input.size());
    for (;;) {
        if (sending && sent == piece && piece < input.size()) {
            // The answers so far, until none has come for 5 ms; then the next piece.
            pollfd q{fd, POLLIN, 0};
            while (::poll(&q, 1, 5) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                answers.append(buf, static_cast<std::size_t>(n));
            }
            sent += piece_end.size();
            piece = std::min(input.find(piece_end, sent), input.size());
            continue;
        }
        if (sending && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) break;
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) answers.append(buf, static_cast<std::size_t>(n));
        }
        if (sending && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, input.data() + sent, piece - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sending = false;  // the server has closed the connection
            }
        }
    }
    ::close(fd);
}

// The browser's side on a thread that lives as long as the process: starting a thread per
// input would cost more than serving it.
class Browser {
public:
    Browser() { std::thread([this] { run(); }).detach(); }

    void start(int fd, std::string_view input) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        input_ = input;
        answers_.clear();
        busy_ = true;
        changed_.notify_all();
    }

    // Waits until the server has closed; everything it sent.
    const std::string& wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return answers_;
    }

private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return busy_; });
            const int fd = fd_;
            const std::string_view input = input_;
            lock.unlock();
            std::string answers;
            play_browser(fd, input, answers);
            lock.lock();
            answers_ = std::move(answers);
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    std::string_view input_;
    std::string answers_;
    bool busy_ = false;
};

// Reads the answers a browser would, one after another.
class AnswerReader {
public:
    explicit AnswerReader(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }

    // One answer; its framing checked against the request it answers (nullptr: a fixed
    // error reply, which ends the stream). False for an interim "100 Continue".
    bool next(const Served* request) {
        const std::string_view status_line = line();
        FUZZ_CHECK(status_line.size() >= 12 && status_line.starts_with("HTTP/1.1 "));
        int status = 0;
        for (const char c : status_line.substr(9, 3)) {
            FUZZ_CHECK(c >= '0' && c <= '9');
            status = status * 10 + (c - '0');
        }
        FUZZ_CHECK(status >= 100 && status_line[12] == ' ');
        std::optional<std::string_view> length;
        bool chunked = false;
        bool close = false;
        int lengths = 0;
        for (std::string_view field = line(); !field.empty(); field = line()) {
            const std::size_t colon = field.find(": ");
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
            const std::string name = fuzz::lower(field.substr(0, colon));
            const std::string_view value = field.substr(colon + 2);
            if (name == "content-length") {
                ++lengths;
                length = value;
            } else if (name == "transfer-encoding") {
                FUZZ_CHECK(value == "chunked" && !chunked);
                chunked = true;
            } else if (name == "connection") {
                close = close || fuzz::lower(value) == "close";
            }
        }
        FUZZ_CHECK(lengths <= 1 && !(length && chunked));
        if (status == 100) {
            FUZZ_CHECK(request != nullptr && !length && !chunked);
            return false;  // interim: the answer to the same request follows
        }
        if (request == nullptr) {
            // "400 Bad Request" and the others: their text as the body, then the close.
            FUZZ_CHECK(close && length == std::nullopt && !chunked);
            FUZZ_CHECK(rest_ == status_line.substr(9));
            rest_ = {};
            return true;
        }
        std::string body;
        const bool no_body = request->method == "HEAD" || status == 204 || status == 304;
        if (no_body) {
            FUZZ_CHECK(!chunked);
        } else if (chunked) {
            for (;;) {
                const std::string_view size_line = line();
                std::size_t size = 0;
                FUZZ_CHECK(!size_line.empty() && size_line.size() <= 8);
                for (const char c : size_line) {
                    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    FUZZ_CHECK(digit >= 0);
                    size = size * 16 + static_cast<std::size_t>(digit);
                }
                if (size == 0) break;
                FUZZ_CHECK(rest_.size() >= size + 2 && rest_.substr(size, 2) == "\r\n");
                body.append(rest_.substr(0, size));
                rest_.remove_prefix(size + 2);
            }
            while (!line().empty()) {
            }  // trailer fields up to the empty line
        } else if (length) {
            std::size_t n = 0;
            FUZZ_CHECK(!length->empty() && length->size() <= 9);
            for (const char c : *length) {
                FUZZ_CHECK(c >= '0' && c <= '9');
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            FUZZ_CHECK(rest_.size() >= n);
            body = rest_.substr(0, n);
            rest_.remove_prefix(n);
        } else {
            // Delimited by the close: the last answer on the connection.
            body = rest_;
            rest_ = {};
        }
        if (request->path == "/ping") {
            FUZZ_CHECK(status == 200);
            FUZZ_CHECK(no_body || body == "pong\n");
        }
        if (close) FUZZ_CHECK(rest_.empty());
        return true;
    }

private:
    // The next line without its CRLF; a missing CRLF fails the check.
    std::string_view line() {
        const std::size_t end = rest_.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view text = rest_.substr(0, end);
        rest_.remove_prefix(end + 2);
        return text;
    }

    std::string_view rest_;
};

// Every answer in order: one per request the handler served, interim "100 Continue" where
// asked, and at most one fixed error reply at the end.
void check_answers(std::string_view answers, const std::vector<Served>& requests) {
    AnswerReader reader(answers);
    std::size_t next = 0;
    while (!reader.done()) {
        const Served* request = next < requests.size() ? &requests[next] : nullptr;
        if (reader.next(request) && request != nullptr) ++next;
    }
    FUZZ_CHECK(next == requests.size());
}

// Path cleaning over the request line's target: an absolute path without empty, "." or
// ".." segments, the same when cleaned again.
void check_clean_path(std::string_view input) {
    const std::string_view line = input.substr(0, input.find('\n'));
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view target = line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
    const std::string cleaned = http::clean_path(target);
    FUZZ_CHECK(cleaned.starts_with('/'));
    FUZZ_CHECK(cleaned.find("//") == std::string::npos);
    FUZZ_CHECK(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."));
    FUZZ_CHECK(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."));
    FUZZ_CHECK(http::clean_path(cleaned) == cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_clean_path(input);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    static Browser* const browser = new Browser;  // never ends, so never freed
    // The server's own event loop, where the connection waits between requests.
    static http::IdleWatch* const watch = new http::IdleWatch(1);
    served().clear();
    browser->start(fds[1], input);
    http::serve_connection(fds[0], "127.0.0.1:50000", handler(), &quick_handler(), watch);
    check_answers(browser->wait(), served());
    return 0;
}
