#pragma once
// The load beside the call quality test's stream: TCP connections to the test peer's load
// service (wire/load_messages.hpp) that send bulk bytes up, take them down, or both (the
// streams split between the directions), from start until stop, with the figures of what
// they achieved. The connections keep the system's default congestion control, as the
// user's own uploads and downloads do.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ip_text.hpp"
#include "wire/load_messages.hpp"
#include "wire/rtp_packet.hpp"

namespace testtool::media {

enum class LoadDirection { none, up, down, both };

// "none", "up", "down", "both", and back; nullopt for any other text.
std::string_view load_direction_text(LoadDirection direction);
std::optional<LoadDirection> parse_load_direction(std::string_view text);

inline constexpr int min_streams = 1;
inline constexpr int max_streams = 8;
inline constexpr int default_streams = 4;

struct StreamSplit {
    int up = 0;
    int down = 0;
};

// The streams of each direction: all of them one way, or half each way (the odd one up).
StreamSplit split_streams(LoadDirection direction, int streams);

// Mbit/s of bytes moved in seconds; 0 for no time.
double mbps(std::uint64_t bytes, double seconds);

struct LoadPlan {
    platform::SocketAddress peer;  // the load service's address and port
    rtp::Cookie cookie{};          // of the running media session
    LoadDirection direction = LoadDirection::both;
    int streams = default_streams;
    std::chrono::milliseconds answer_time{3000};  // to connect and to get the peer's reply
};

struct LoadFigures {
    StreamSplit streams;  // the streams that carried load
    std::optional<double> up_mbps;    // null without an up stream
    std::optional<double> down_mbps;  // null without a down stream
    double seconds = 0;               // from the start of the load to its stop
    std::optional<std::string> error;  // why the load, or some of its streams, did not start
};

// The bytes moved so far, for figures per second.
struct LoadProgress {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};

class MediaLoad {
public:
    MediaLoad();
    ~MediaLoad();  // stops
    MediaLoad(const MediaLoad&) = delete;
    MediaLoad& operator=(const MediaLoad&) = delete;

    // Opens the plan's connections and starts the load; false when no stream started
    // (figures() says why). Call once.
    bool start(const LoadPlan& plan);

    LoadProgress progress() const;

    // Ends every stream; the figures are final after it.
    void stop();

    LoadFigures figures() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    LoadFigures figures_;
    std::chrono::steady_clock::time_point started_{};
    bool running_ = false;
};

}  // namespace testtool::media
