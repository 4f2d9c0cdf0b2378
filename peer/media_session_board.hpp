#pragma once
// Which media sessions are running, as the media port's answers show them, for the load
// service's session check: a session runs from the source address its answers go to while
// its answers keep coming (at most idle_end apart), until its close is answered or its
// cookie's life is over. It is fed every answer the UDP side sends from the media port, so
// it needs nothing of the media reflector's own table; thread-safe.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "peer/load_service.hpp"
#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"
#include "wire/rtp_packet.hpp"

namespace testpeer {

class MediaSessionBoard {
public:
    MediaSessionBoard(std::chrono::seconds session_life, std::chrono::seconds idle_end,
                      std::size_t max_sessions);

    // An answer the media service sent to source at now.
    void note_answer(std::string_view answer, const platform::SocketAddress& source, Clock::time_point now);

    bool running(const testtool::rtp::Cookie& cookie, const platform::IpAddress& source,
                 Clock::time_point now) const;

    // running() as the load service asks it; the board must outlive the service.
    SessionCheck check() const;

    // Sessions kept per source address; the media reflector allows fewer.
    static constexpr std::size_t per_source = 4;

private:
    struct Entry {
        testtool::rtp::Cookie cookie{};
        Clock::time_point last;
        bool closed = false;
    };
    bool live(const Entry& entry, Clock::time_point now) const;

    std::chrono::seconds session_life_;
    std::chrono::seconds idle_end_;
    std::size_t max_sessions_;
    mutable std::mutex lock_;
    // By source address; the cookies are compared in constant time, never used as keys.
    std::map<platform::IpKey, std::vector<Entry>> sessions_;
    std::size_t count_ = 0;
    Clock::time_point next_prune_{};
};

}  // namespace testpeer
