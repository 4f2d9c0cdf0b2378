#pragma once
// The load service of the call quality test: a TCP port of its own on which the agent loads
// the line while its media stream runs (wire/load_messages.hpp). A connection gets nothing
// until its header (read within a few seconds) carries the cookie of a media session that is
// running from the connection's own source address; then the peer replies and either sends
// bulk bytes (down) or reads and discards them (up) until the session ends, its load time is
// over or the agent closes. Limits (peer/load_limits.hpp): connections per source and in all,
// per session and for how long, and bytes a second per source and for the whole peer. The
// sockets keep the system's default congestion control, as a user's own transfers do.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/load_limits.hpp"
#include "platform/connection_threads.hpp"
#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/tcp_stream.hpp"
#include "wire/load_messages.hpp"

namespace testpeer {

// Whether a media session with this cookie is running now from this source address. Asked
// before a connection gets anything and every so often while it carries load; called from
// the service's threads at once, so it must be thread-safe.
using SessionCheck = std::function<bool(const testtool::rtp::Cookie& cookie,
                                        const platform::IpAddress& source, Clock::time_point now)>;

struct LoadSettings {
    std::uint16_t port = 0;  // 0: no load service
    LoadLimits limits;
    std::chrono::milliseconds header_time{3000};
    std::chrono::milliseconds check_every{250};
};

struct LoadCounts {
    std::uint64_t loads = 0;        // connections that carried load
    std::uint64_t refused = 0;      // closed at once: over a connection limit or the open rate
    std::uint64_t no_session = 0;   // no valid header in time, or no running session for it
    std::uint64_t limited = 0;      // a running session's connection refused with a status
    std::uint64_t bytes_up = 0;     // read and discarded
    std::uint64_t bytes_down = 0;   // sent

    bool operator==(const LoadCounts&) const = default;
};

// "load: connections 8, refused 0, no session 1, limited 0, up 1.2 GB, down 3.4 GB".
std::string load_counts_text(const LoadCounts& counts);

class LoadService {
public:
    LoadService(LoadSettings settings, SessionCheck check);
    ~LoadService();  // stops and joins every thread
    LoadService(const LoadService&) = delete;
    LoadService& operator=(const LoadService&) = delete;

    // Listens on the settings' port of the address (port 0 in the settings and here: one the
    // system picks, for tests); the address actually bound.
    platform::Result<platform::SocketAddress> listen(const platform::IpAddress& address);

    // Starts accepting on every listener, each connection on a thread of its own; with
    // log_every, the counts are logged that often when they have changed.
    void start(std::optional<std::chrono::seconds> log_every = std::nullopt);
    // Ends the accept loops and every connection.
    void stop();

    LoadCounts counts() const;

private:
    void accept_loop(platform::tcp::Listener& listener);
    void handle(platform::tcp::Stream stream);
    void carry(platform::tcp::Stream& stream, const testtool::load::Header& header, Clock::time_point ends);
    // Counts the bytes moved and waits as long as the budgets say.
    void pace(const platform::IpAddress& source, std::size_t bytes, bool down);

    LoadSettings settings_;
    SessionCheck check_;
    std::vector<platform::tcp::Listener> listeners_;
    std::vector<std::thread> accepters_;
    std::atomic<bool> stopping_{false};
    std::mutex threads_lock_;
    platform::http::ConnectionThreads connections_;
    mutable std::mutex lock_;
    LoadBook book_;
    LoadCounts counts_;
};

}  // namespace testpeer
