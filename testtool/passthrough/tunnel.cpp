/*
 * Carries bytes both ways between the browser and the test server once a switch is granted. The
 * calling thread copies towards the browser, a second thread copies towards the test server, and a
 * watcher shuts the upstream when the client is gone. Whichever copy ends first shuts both
 * connections, so that the other copy stops too and can be joined.
 */
#include "testtool/passthrough/tunnel.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/sys_error.hpp"
#include "testtool/passthrough/protocol_switch.hpp"

namespace testtool {
namespace {

using platform::http::Connection;

constexpr std::size_t copy_piece = 65536;
constexpr int watch_slice_ms = 1000;  // the watcher's check of the tunnel's end

// Copies until the source ends or either side fails.
void copy(Connection& from, Connection& to) {
    auto piece = std::make_unique<char[]>(copy_piece);
    for (;;) {
        const std::ptrdiff_t n = from.read(piece.get(), copy_piece);
        if (n <= 0) return;
        if (!to.write(std::string_view(piece.get(), static_cast<std::size_t>(n)))) return;
    }
}

// Closes the test server's connection as soon as the browser goes away, until the tunnel
// ends.
class Watcher {
public:
    Watcher(platform::http::Request& r, Connection& upstream)
        : thread_([this, &r, &upstream] {
              while (!ended_.load()) {
                  if (r.wait_client_gone(watch_slice_ms)) {
                      upstream.shutdown();
                      return;
                  }
              }
          }) {}
    ~Watcher() {
        // The flag is read only between waits, so the join lasts until the wait in progress
        // returns.
        ended_.store(true);
        thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    // Declared before thread_ so that it is initialised before the new thread reads it.
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace

platform::Result<void> run_tunnel(platform::http::ResponseWriter& w, platform::http::Request& r,
                                      const ResponseHead& head, std::unique_ptr<Connection> upstream) {
    platform::http::ResponseWriter::Takeover browser;
    std::once_flag closing;
    auto close_both = [&] {
        // Both directions end here, often at nearly the same time; only the first caller shuts the
        // connections.
        std::call_once(closing, [&] {
            upstream->shutdown();
            if (browser.conn) browser.conn->shutdown();
        });
    };
    {
        Watcher watcher(r, *upstream);
        browser = w.take_over();
        if (!browser.conn) {
            upstream->shutdown();
            return platform::fail("Hijack failed on protocol switch: the connection is no longer available");
        }
        if (!browser.conn->write(switch_head(head))) {
            // Saved first, because the shutdown calls may overwrite errno.
            const int err = errno;
            close_both();
            return platform::fail("response write: " + platform::sys_error_text(err));
        }
        std::thread to_upstream([&] {
            // Bytes the takeover handed over already read go first, or the test server would get
            // the stream out of order. If writing them fails, nothing more is copied.
            if (browser.buffered.empty() || upstream->write(browser.buffered)) copy(*browser.conn, *upstream);
            close_both();
        });
        copy(*upstream, *browser.conn);
        close_both();
        // The thread uses browser, upstream and closing by reference, so it must end before they
        // go.
        to_upstream.join();
    }  // the watcher ends: the browser's connection has been shut down
    return platform::ok();
}

}  // namespace testtool
