/*
 * Puts bulk TCP traffic on the line to a peer and measures the rate it reached. start() splits the
 * streams by direction, opens them in parallel with open_stream(), and gives each accepted
 * connection a thread that runs move_bytes() until the stopping flag is set. Each thread adds to
 * its stream's atomic counter, which progress() may read meanwhile. stop() takes the clock and the
 * counters, joins the threads, closes the connections and works out the rates, so figures() has
 * rates only after it.
 */
#include "testtool/media/media_load.hpp"

#include <array>
#include <future>
#include <mutex>

#include "platform/tcp_stream.hpp"

namespace testtool::media {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t up_chunk = 131072;
constexpr std::size_t down_buffer = 262144;
constexpr auto poll_step = 200ms;

// What an opening stream ended with: its connection, or why there is none.
struct Opened {
    std::optional<platform::tcp::Stream> stream;
    std::string error;
};

// One deadline covers the dial, the header and the whole reply, so the limit is answer_time for
// all three together, not for each step.
Opened open_stream(const LoadPlan& plan, load::Direction direction) {
    const Clock::time_point deadline = Clock::now() + plan.answer_time;
    platform::Result<platform::tcp::Stream> dialed = platform::tcp::dial(plan.peer, deadline);
    if (!dialed) return {std::nullopt, dialed.error()};
    if (auto sent = dialed->send_all(load::encode_header({direction, plan.cookie}), deadline); !sent) {
        return {std::nullopt, sent.error()};
    }
    std::array<char, load::reply_size> reply{};
    std::size_t have = 0;
    // TCP may hand over the reply in pieces, so it is gathered until reply_size bytes are there.
    while (have < reply.size()) {
        platform::Result<std::size_t> got = dialed->receive_some(reply.data() + have, reply.size() - have, deadline);
        if (!got) {
            // A failed read is told as a timeout only once the deadline has passed; an earlier
            // failure is told as a refusal.
            if (Clock::now() >= deadline) {
                return {std::nullopt, "the test peer did not answer the load request within " +
                                          std::to_string(plan.answer_time.count() / 1000) + " s"};
            }
            return {std::nullopt, "the test peer refused the load (no running media session for this "
                                  "cookie from this address)"};
        }
        if (*got == 0) {
            return {std::nullopt, "the test peer refused the load (no running media session for this "
                                  "cookie from this address)"};
        }
        have += *got;
    }
    const std::optional<load::Status> status = load::decode_reply({reply.data(), reply.size()});
    if (!status) return {std::nullopt, "the test peer's load reply is not one"};
    if (*status != load::Status::accepted) {
        return {std::nullopt, "the test peer refused the load: " + std::string(load::status_text(*status))};
    }
    return {std::move(*dialed), {}};
}

}  // namespace

// One stream: its connection (read by progress() while its thread moves bytes) and the bytes
// it moved: sent up, or received down.
struct LoadStream {
    platform::tcp::Stream connection;
    bool up = false;
    std::atomic<std::uint64_t> moved{0};
};

// Each thread holds a shared_ptr to this, so the flag and the streams last as long as any thread
// that uses them.
struct MediaLoad::Shared {
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<LoadStream>> streams;
};

namespace {

void move_bytes(const std::atomic<bool>& stopping, LoadStream& s) {
    if (s.up) {
        std::string pattern(up_chunk, '\0');
        // The state of this xorshift generator must not start at zero, or it would yield nothing
        // but zeros.
        std::uint64_t x = 0x2545F4914F6CDD1DULL;  // bytes that no link compresses
        for (char& c : pattern) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x & 0xFF);
        }
        std::size_t offset = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
            const platform::Result<std::size_t> sent =
                s.connection.send_some(pattern.data() + offset, pattern.size() - offset, Clock::now() + poll_step);
            if (!sent) break;  // the peer ended the session's load
            // A send may take only part of the pattern. The next one goes on from there and wraps
            // at the end: offset 100000 with 31072 sent gives 131072, which is 0 again.
            offset = (offset + *sent) % pattern.size();
            s.moved.fetch_add(*sent, std::memory_order_relaxed);
        }
        return;
    }
    std::string buffer(down_buffer, '\0');
    while (!stopping.load(std::memory_order_relaxed)) {
        // An error or a count of 0 ends the stream, while an empty optional only means no data
        // within the 200 ms; it adds 0 and lets the loop look at the flag again.
        const auto got = s.connection.receive_until(buffer.data(), buffer.size(), Clock::now() + poll_step);
        if (!got || (*got && **got == 0)) break;
        s.moved.fetch_add(got->value_or(0), std::memory_order_relaxed);
    }
}

}  // namespace

std::string_view load_direction_text(LoadDirection direction) {
    switch (direction) {
    case LoadDirection::up: return "up";
    case LoadDirection::down: return "down";
    case LoadDirection::both: return "both";
    case LoadDirection::none: break;
    }
    return "none";
}

std::optional<LoadDirection> parse_load_direction(std::string_view text) {
    // Comparing with the texts of load_direction_text() keeps the two functions in step, but a new
    // direction must be added to this list too.
    for (LoadDirection d : {LoadDirection::none, LoadDirection::up, LoadDirection::down, LoadDirection::both}) {
        if (text == load_direction_text(d)) return d;
    }
    return std::nullopt;
}

StreamSplit split_streams(LoadDirection direction, int streams) {
    switch (direction) {
    case LoadDirection::up: return {streams, 0};
    case LoadDirection::down: return {0, streams};
    // 5 streams give 3 up and 2 down; 1 gives 1 up and 0 down, which start() refuses.
    case LoadDirection::both: return {(streams + 1) / 2, streams / 2};
    case LoadDirection::none: break;
    }
    return {};
}

double mbps(std::uint64_t bytes, double seconds) {
    // 12,500,000 bytes in 10 s are 100,000,000 bits, so 10 Mbit/s.
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

MediaLoad::MediaLoad() : shared_(std::make_shared<Shared>()) {}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined here
// at the latest.
MediaLoad::~MediaLoad() { stop(); }

bool MediaLoad::start(const LoadPlan& plan) {
    const StreamSplit split = split_streams(plan.direction, plan.streams);
    if (plan.streams < min_streams || plan.streams > max_streams || split.up + split.down == 0 ||
        (plan.direction == LoadDirection::both && split.down == 0)) {
        figures_.error = "a load of " + std::to_string(plan.streams) + " streams " +
                         std::string(load_direction_text(plan.direction)) + " cannot be made";
        return false;
    }
    // Every stream opens at once; the load starts when all have their answer.
    std::vector<std::future<Opened>> opening;
    for (int i = 0; i < split.up + split.down; ++i) {
        const load::Direction d = i < split.up ? load::Direction::up : load::Direction::down;
        // The lambda keeps a reference to plan, which holds because every future is waited for
        // before start() returns.
        opening.push_back(std::async(std::launch::async, [&plan, d] { return open_stream(plan, d); }));
    }
    std::vector<Opened> opened;
    for (std::future<Opened>& f : opening) opened.push_back(f.get());

    int failed = 0;
    std::string first_error;
    for (const Opened& o : opened) {
        if (o.stream) continue;
        if (failed++ == 0) first_error = o.error;
    }
    if (failed > 0) {
        // With 1 of 4 streams failed, the text is "1 of 4 load streams did not start: " and the
        // first reason, and the other 3 still run.
        figures_.error = failed == plan.streams ? first_error
                                                : std::to_string(failed) + " of " + std::to_string(plan.streams) +
                                                      " load streams did not start: " + first_error;
    }
    started_ = Clock::now();
    for (int i = 0; i < static_cast<int>(opened.size()); ++i) {
        if (!opened[i].stream) continue;
        // The futures were collected in the order of their launch, so the index still tells the
        // direction.
        const bool up = i < split.up;
        ++(up ? figures_.streams.up : figures_.streams.down);
        // Held by pointer, because a LoadStream has an atomic and cannot be moved, and its thread
        // needs an address that stays.
        shared_->streams.push_back(std::unique_ptr<LoadStream>(new LoadStream{std::move(*opened[i].stream), up, {}}));
    }
    for (const std::unique_ptr<LoadStream>& stream : shared_->streams) {
        threads_.emplace_back([shared = shared_, &one = *stream] { move_bytes(shared->stopping, one); });
    }
    running_ = !threads_.empty();
    return running_;
}

LoadProgress MediaLoad::progress() const {
    LoadProgress p;
    for (const std::unique_ptr<LoadStream>& stream : shared_->streams) {
        const std::uint64_t moved = stream->moved.load(std::memory_order_relaxed);
        if (!stream->up) {
            p.down += moved;
            continue;
        }
        // What the peer has acknowledged: a full send buffer is not yet on the line.
        const std::uint64_t queued = stream->connection.unacknowledged().value_or(0);
        // The counter and the queue are read at different moments, so the queue can be the larger
        // one; the result is then 0 and not a wrapped unsigned number.
        p.up += moved > queued ? moved - queued : 0;
    }
    return p;
}

void MediaLoad::stop() {
    if (!running_) return;
    running_ = false;
    shared_->stopping = true;
    // Time and bytes are taken before the join, which can last about one poll_step; otherwise that
    // wait would count as load time.
    const Clock::time_point stopped = Clock::now();
    const LoadProgress moved = progress();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (const std::unique_ptr<LoadStream>& stream : shared_->streams) stream->connection.close();
    figures_.seconds = std::chrono::duration<double>(stopped - started_).count();
    if (figures_.streams.up > 0) figures_.up_mbps = mbps(moved.up, figures_.seconds);
    if (figures_.streams.down > 0) figures_.down_mbps = mbps(moved.down, figures_.seconds);
}

LoadFigures MediaLoad::figures() const { return figures_; }

}  // namespace testtool::media
