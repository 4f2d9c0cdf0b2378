// The real test peer's load service in the test's namespace, beside its media service: a TCP
// connection gets nothing until its header carries the cookie of a media session that runs
// from its own address (the open exchange alone is no session), then the load, which ends
// with the session's close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/udp_socket.hpp"
#include "tests/support/agent_process.hpp"
#include "wire/load_messages.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

using namespace std::chrono_literals;
namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
namespace load = testtool::load;
using Clock = std::chrono::steady_clock;
using testsupport::AgentProcess;

constexpr std::uint16_t load_port = 5005;

struct Got {
    std::size_t bytes = 0;
    std::string head;  // the first bytes
    bool ended = false;  // closed or reset by the peer
    Clock::duration took{};
};

// Connects from source to the load port, writes the header, reads until the peer ends the
// connection or `within` passes.
Got load_from(const char* source, const std::string& header, std::chrono::milliseconds within,
              const std::function<void()>& meanwhile = {}) {
    Got got;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(load_port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "no connection from " << source;
        return got;
    }
    (void)::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    const Clock::time_point start = Clock::now();
    bool told = false;
    char buffer[65536];
    while (Clock::now() - start < within) {
        if (!told && meanwhile && got.bytes > 1000000) {
            meanwhile();
            told = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            got.ended = true;
            break;
        }
        if (got.head.size() < 64) got.head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
        got.bytes += static_cast<std::size_t>(n);
    }
    got.took = Clock::now() - start;
    ::close(fd);
    return got;
}

// A media session as the agent holds it: the open exchange, then media packets every 20 ms
// until the close.
class MediaSession {
public:
    bool open() {
        auto dialed = platform::udp::dial("127.0.0.1:5004");
        if (!dialed) return false;
        socket_.emplace(std::move(*dialed));
        socket_->set_deadline(Clock::now() + 2s);
        if (socket_->send(rtcp::encode(rtcp::Open{.ssrc = 7, .nonce = 1}, rtcp::agent_cname)).error) return false;
        char buffer[1500];
        const auto got = socket_->receive(buffer, sizeof buffer);
        if (got.error) return false;
        const auto reply = rtcp::decode({buffer, got.count});
        if (!reply || !std::holds_alternative<rtcp::Open>(*reply)) return false;
        cookie_ = std::get<rtcp::Open>(*reply).cookie;
        return true;
    }
    void stream() {
        sender_ = std::thread([this] {
            for (std::uint32_t seq = 0; !stop_; ++seq) {
                rtp::Probe p;
                p.rtp = {.marker = seq == 0, .sequence = static_cast<std::uint16_t>(seq), .timestamp = 160 * seq, .ssrc = 7};
                p.cookie = cookie_;
                p.agent_seq = seq;
                (void)socket_->send(rtp::encode(p, 172));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void close() {
        stop_ = true;
        if (sender_.joinable()) sender_.join();
        (void)socket_->send(rtcp::encode(rtcp::Close{.ssrc = 7, .cookie = cookie_}, rtcp::agent_cname));
    }
    ~MediaSession() {
        stop_ = true;
        if (sender_.joinable()) sender_.join();
    }
    const rtp::Cookie& cookie() const { return cookie_; }

private:
    std::optional<platform::udp::Socket> socket_;
    rtp::Cookie cookie_{};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

TEST(LoadServiceIt, OnlyARunningSessionFromItsAddressGetsTheLoadUntilItsClose) {
    AgentProcess peer({"-addr", "127.0.0.1", "-http", "", "-logEvery", "1"}, {}, {}, TESTPEER_BINARY);
    ASSERT_TRUE(peer.wait_for_log("tcp port 5005 serves the media test's load, 100 Mbit/s a source, 1000 in all"))
        << peer.stderr_text();

    MediaSession session;
    ASSERT_TRUE(session.open());
    const std::string header = load::encode_header({load::Direction::down, session.cookie()});

    // The cookie alone is no running session: nothing, and closed at once.
    const Got early = load_from("127.0.0.1", header, 5s);
    EXPECT_TRUE(early.ended);
    EXPECT_EQ(early.bytes, 0u);

    session.stream();
    std::this_thread::sleep_for(200ms);
    const Got elsewhere = load_from("127.0.0.2", header, 5s);  // the same cookie from another address
    EXPECT_TRUE(elsewhere.ended);
    EXPECT_EQ(elsewhere.bytes, 0u);

    // From the session's address: the reply, then the load (capped at 100 Mbit/s a source)
    // until the session's close, which ends it within a moment.
    Clock::time_point closed{};
    const Got loaded = load_from("127.0.0.1", header, 10s, [&] {
        std::this_thread::sleep_for(1s);
        session.close();
        closed = Clock::now();
    });
    ASSERT_GE(loaded.head.size(), load::reply_size);
    EXPECT_EQ(load::decode_reply(loaded.head.substr(0, load::reply_size)), load::Status::accepted);
    EXPECT_GT(loaded.bytes, 2000000u);
    EXPECT_TRUE(loaded.ended);
    EXPECT_LT(Clock::now() - closed, 2s);
    EXPECT_TRUE(peer.wait_for_log("load: connections 1, refused 0, no session 2, limited 0", 5s))
        << peer.stderr_text();
}

TEST(LoadServiceIt, OptionsAndNone) {
    // Out-of-range options are refused with their reason; -load 0 serves none.
    for (const auto& [option, value, reason] :
         {std::tuple{"-load", "5060", "invalid -load: 5060"}, std::tuple{"-load", "70000", "invalid -load"},
          std::tuple{"-loadMbps", "0", "invalid -loadMbps: 0 (a number from 1)"},
          std::tuple{"-loadCap", "50", "invalid -loadCap: 50 (a number from -loadMbps)"}}) {
        AgentProcess bad({"-addr", "127.0.0.1", "-http", "", option, value}, {}, {}, TESTPEER_BINARY);
        EXPECT_EQ(bad.wait_exit(), 2) << option;
        EXPECT_NE(bad.stderr_text().find(reason), std::string::npos) << bad.stderr_text();
    }
    AgentProcess none({"-addr", "127.0.0.1", "-http", "", "-load", "0"}, {}, {}, TESTPEER_BINARY);
    ASSERT_TRUE(none.wait_for_log("udp on")) << none.stderr_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(none.stderr_text().find("load"), std::string::npos);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(load_port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(fd);
}

}  // namespace
