// The HTTP server's own connection entry point, in process: the input is what a browser
// sends on one connection, answered by a router with the agent's /ping route and a
// catch-all in place of the pass-through. Crashes, hangs and leaks count; the answers are
// read and dropped. Path cleaning is checked on the request line's target as well.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_support.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "testtool/build_config.hpp"
#include "testtool/cors.hpp"
#include "testtool/options.hpp"
#include "testtool/ping.hpp"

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

const http::Handler& handler() {
    static const http::Handler h = [] {
        testtool::testServer = testtool::build_config::test_server;
        auto router = std::make_shared<http::Router>();
        router->handle("/", catch_all);
        router->handle("/ping", testtool::cors(testtool::ping));
        return http::Handler([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
    }();
    return h;
}

// The browser's side: writes the input, then ends its sending side, and reads every answer
// until the server closes the connection.
void play_browser(int fd, std::string_view input) {
    std::size_t sent = 0;
    bool sending = true;
    char buf[65536];
    for (;;) {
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
        }
        if (sending && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        busy_ = true;
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
    }

private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return busy_; });
            const int fd = fd_;
            const std::string_view input = input_;
            lock.unlock();
            play_browser(fd, input);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    std::string_view input_;
    bool busy_ = false;
};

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
    browser->start(fds[1], input);
    http::serve_connection(fds[0], "127.0.0.1:50000", handler());
    browser->wait();
    return 0;
}
