// The real test peer under attack, inside the test's own network namespace: the peer on
// 198.51.100.2, a legitimate client on 192.0.2.2, and a crowd that may send from (and receive
// at) any address of 10.0.0.0/8 and 2001:db8:100::/48, both made local ranges of loopback.
// Every answer the crowd draws is counted as it arrives; while each attack runs, the
// legitimate client makes its exchanges with every service of the peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"
#include "wire/tls_fingerprint_messages.hpp"

namespace {

using namespace std::chrono_literals;
namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
using Clock = std::chrono::steady_clock;

constexpr const char* peer_ip = "198.51.100.2";
constexpr const char* client_ip = "192.0.2.2";

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string v4(int a, int b, int c) {
    return "10." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

sockaddr_storage address(const std::string& ip, std::uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

// One UDP socket on a port of every local address: it sends from whichever address of the
// crowd's ranges it is told, and counts (and hands on) what arrives there.
class Crowd {
public:
    using OnAnswer = std::function<void(const std::string& to_ip, const std::string& bytes)>;

    explicit Crowd(std::uint16_t port, bool v6 = false, OnAnswer on_answer = {})
        : v6_(v6), on_answer_(std::move(on_answer)) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        const int big = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        ::setsockopt(fd_, SOL_IP, IP_FREEBIND, &one, sizeof one);
        if (v6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        } else {
            ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        }
        socklen_t len = 0;
        sockaddr_storage any = address(v6 ? "::" : "0.0.0.0", port, len);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), len) == 0;
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Crowd() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

    void send(const std::string& from_ip, std::uint16_t to_port, std::string_view bytes,
              const std::string& to_ip = peer_ip) {
        socklen_t len = 0;
        sockaddr_storage to = address(to_ip, to_port, len);
        iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (v6_) {
            msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            ::inet_pton(AF_INET6, from_ip.c_str(), &info.ipi6_addr);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        } else {
            msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            ::inet_pton(AF_INET, from_ip.c_str(), &info.ipi_spec_dst);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        if (::sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(bytes.size())) {
            sent_bytes += bytes.size();
            ++sent;
        }
    }

    std::atomic<std::uint64_t> sent{0}, sent_bytes{0};
    std::atomic<std::uint64_t> received{0}, received_bytes{0}, largest{0};

private:
    void read_loop() {
        char buffer[65536];
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0) continue;
            ++received;
            received_bytes += static_cast<std::uint64_t>(n);
            if (static_cast<std::uint64_t>(n) > largest) largest = static_cast<std::uint64_t>(n);
            if (!on_answer_) continue;
            char text[INET6_ADDRSTRLEN] = {};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ::inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof text);
                }
            }
            on_answer_(text, std::string(buffer, static_cast<std::size_t>(n)));
        }
    }

    bool v6_;
    OnAnswer on_answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A blocking socket of the legitimate client, or of one of the crowd's TCP connections.
int client_socket(int type, const std::string& from_ip) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
    socklen_t len = 0;
    sockaddr_storage from = address(from_ip, 0, len);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), len);
    return fd;
}

std::optional<std::string> receive(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

struct Udp {
    explicit Udp(std::uint16_t port) : fd(client_socket(SOCK_DGRAM, client_ip)) {
        socklen_t len = 0;
        sockaddr_storage to = address(peer_ip, port, len);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), len);
    }
    ~Udp() { ::close(fd); }
    std::optional<std::string> exchange(std::string_view bytes, std::chrono::milliseconds wait = 2s) const {
        ::send(fd, bytes.data(), bytes.size(), 0);
        return receive(fd, wait);
    }
    int fd;
};

// One request over a new TCP connection from the client; the whole answer, or nullopt.
std::optional<std::string> tcp_exchange(std::uint16_t port, const std::string& request) {
    const int fd = client_socket(SOCK_STREAM, client_ip);
    socklen_t len = 0;
    sockaddr_storage to = address(peer_ip, port, len);
    std::optional<std::string> answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string got;
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline) {
            const auto part = receive(fd, 2s);
            if (!part || part->empty()) break;
            got += *part;
        }
        if (!got.empty()) answer = got;
    }
    ::close(fd);
    return answer;
}

std::string token(const std::string& prefix, int n) {
    std::string t = prefix + std::to_string(n);
    t.resize(16, 'x');
    return t;
}

std::string padded(std::string text, std::size_t size) {
    text += ' ';
    if (text.size() < size) text.append(size - text.size(), '-');
    return text;
}

std::string sip_request(bool padding) {
    return "INVITE sip:6000@peer SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:40000;rport;branch=z9hG4bKabc\r\n"
           "From: <sip:a@b>;tag=1\r\nTo: <sip:6000@peer>\r\nCall-ID: abcdef\r\nCSeq: 20 INVITE\r\n" +
           (padding ? "X-Padding: " + std::string(400, 'x') + "\r\n" : std::string()) +
           "Content-Length: 0\r\n\r\n";
}

enum class Media { open, packet };

// An open request (RTCP) or a media packet (RTP) of the call quality test.
std::string media(Media kind, std::uint32_t seq, const rtp::Cookie& cookie = {}) {
    if (kind == Media::open) {
        return rtcp::encode(rtcp::Open{.ssrc = 0x11111111, .nonce = seq, .first_sequence = 0, .first_timestamp = 0,
                                       .agent_sent_ns = 1000},
                            rtcp::agent_cname);
    }
    rtp::Probe p;
    p.rtp = {.marker = seq == 0, .sequence = static_cast<std::uint16_t>(seq), .timestamp = 160 * seq,
             .ssrc = 0x11111111};
    p.cookie = cookie;
    p.agent_seq = seq;
    p.agent_sent_ns = 1000 + seq;
    return rtp::encode(p, 172);
}

// The cookie of the peer's answer to an open, if that is what the bytes are.
std::optional<rtp::Cookie> opened_cookie(std::string_view bytes) {
    if (!rtcp::is_control(bytes)) return std::nullopt;
    const auto control = rtcp::decode(bytes);
    if (!control || !std::holds_alternative<rtcp::Open>(*control)) return std::nullopt;
    return std::get<rtcp::Open>(*control).cookie;
}

// The legitimate client: one exchange with each service a round, counted by service.
class Client {
public:
    Client() : media_(5004) {
        const auto opened = media_.exchange(media(Media::open, 0));
        if (opened) {
            if (auto cookie = opened_cookie(*opened)) cookie_ = *cookie;
        }
    }

    void round() {
        const int n = rounds_++;
        count("echo 15000", Udp(15000).exchange("test payload, port 15000") == "test payload, port 15000");
        const auto sip = Udp(5060).exchange(sip_request(false));
        count("sip 5060", sip && !sip->empty() && sip->find('\n') == std::string::npos);
        const auto variant = Udp(5080).exchange(sip_request(true));
        count("sip 5080", variant && variant->rfind("SIP/2.0 480 ", 0) == 0);
        {
            Udp rung(5070);
            Udp asker(5070);
            const std::string t = token("legit", n);
            const auto bound = rung.exchange(padded("NATLIFE BIND " + t, 96));
            const auto asked = bound ? asker.exchange(padded("NATLIFE ASK " + t, 64)) : std::nullopt;
            const auto alive = asked ? receive(rung.fd, 2s) : std::nullopt;
            count("nat 5070", bound && asked == "NATLIFE ASKED " + t && alive == "NATLIFE ALIVE " + t);
        }
        const auto reflected = media_.exchange(media(Media::packet, static_cast<std::uint32_t>(n), cookie_));
        count("media 5004", reflected && reflected->size() == 172);
        const auto tcp = tcp_exchange(5060, sip_request(false));
        count("sip tcp 5060", tcp && tcp->rfind("SIP/2.0 480 ", 0) == 0);
        const auto page = tcp_exchange(8080, "GET / HTTP/1.0\r\nHost: peer\r\n\r\n");
        count("page 8080", page && page->rfind("HTTP/1.", 0) == 0 && page->find(" 200 ") == 8);
    }

    // At least 90 % of the exchanges with every service succeeded.
    void expect_served() const {
        for (const auto& [service, done] : done_) {
            EXPECT_GE(done * 10, rounds_ * 9) << service << ": " << done << " of " << rounds_;
        }
    }

    int rounds() const { return rounds_; }

    // The share of each service's exchanges that succeeded, in the test's record.
    void record() const {
        for (const auto& [service, done] : done_) {
            ::testing::Test::RecordProperty(service, std::to_string(done) + "/" + std::to_string(rounds_));
        }
    }

private:
    void count(const std::string& service, bool ok) { done_[service] += ok ? 1 : 0; }

    Udp media_;
    rtp::Cookie cookie_{};
    int rounds_ = 0;
    std::map<std::string, int> done_;
};

class PeerUnderAttack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sh(std::string("ip addr add ") + peer_ip + "/32 dev lo"), 0);
        ASSERT_EQ(sh(std::string("ip addr add ") + client_ip + "/32 dev lo"), 0);
        ASSERT_EQ(sh("ip route add local 10.0.0.0/8 dev lo"), 0);
        ASSERT_EQ(sh("ip -6 addr add 2001:db8::2/128 dev lo nodad"), 0);
        ASSERT_EQ(sh("ip -6 route add local 2001:db8:100::/48 dev lo"), 0);
    }

    void start_peer(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-addr", std::string(peer_ip) + ",2001:db8::2", "-http",
                                         std::string(peer_ip) + ":8080", "-media", "5004",
                                         "-logEvery", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<testsupport::AgentProcess>(args, std::vector<std::string>{},
                                                            std::vector<std::string>{}, TESTPEER_BINARY);
        ASSERT_TRUE(peer_->wait_for_log("serving the page")) << peer_->stderr_text();
    }

    // Runs the attack on a thread of its own while the client makes its rounds, starting once
    // the attack has had `lead` to take effect.
    void under(const std::function<void()>& attack, std::chrono::milliseconds lead, int rounds = 20) {
        std::thread attacker(attack);
        std::this_thread::sleep_for(lead);
        for (int i = 0; i < rounds; ++i) {
            client_->round();
            std::this_thread::sleep_for(50ms);
        }
        attacker.join();
    }

    int status_of_peer(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(peer_->pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stoi(line.substr(field.size() + 1));
        }
        return -1;
    }
    int threads_of_peer() const { return status_of_peer("Threads"); }

    // The figures of the attack, in the test's record: what the crowd sent and drew, the
    // client's exchanges, the peer's resident size and threads.
    void record(const std::string& name, const Crowd& crowd) const {
        RecordProperty(name + " sent", std::to_string(crowd.sent) + " datagrams, " + std::to_string(crowd.sent_bytes) + " bytes");
        RecordProperty(name + " drew", std::to_string(crowd.received) + " datagrams, " + std::to_string(crowd.received_bytes) + " bytes, largest " + std::to_string(crowd.largest));
    }
    void TearDown() override {
        if (client_) client_->record();
        if (peer_) {
            RecordProperty("peer rss kib", status_of_peer("VmRSS"));
            RecordProperty("peer threads", threads_of_peer());
        }
    }

    std::unique_ptr<testsupport::AgentProcess> peer_;
    std::unique_ptr<Client> client_;
};

TEST_F(PeerUnderAttack, NatLadderAnswersNoMoreThanForgedRequestsBroughtAndKeepsRoomForNewcomers) {
    start_peer();
    client_ = std::make_unique<Client>();
    // Victims whose BIND and ASKs come forged: a BIND just long enough for its answer, then
    // four ASKs that could carry either answer alone but not both.
    Crowd binds(40001), asks(40002);
    ASSERT_TRUE(binds.ok() && asks.ok());
    for (int v = 0; v < 100; ++v) {
        const std::string victim = v4(9, 0, v + 1), t = token("victim", v);
        const std::string bound = "NATLIFE BOUND " + t + " " + victim + ":40001";
        binds.send(victim, 5070, padded("NATLIFE BIND " + t, bound.size()));
        for (int i = 0; i < 4; ++i) asks.send(victim, 5070, padded("NATLIFE ASK " + t, 45));
        std::this_thread::sleep_for(1ms);
    }
    // 157 forged sources with 64 rungs each: enough to fill 10,000 rungs at once.
    Crowd fill(40003);
    ASSERT_TRUE(fill.ok());
    under([&] {
        for (int s = 0; s < 157; ++s) {
            for (int i = 0; i < 64; ++i) {
                fill.send(v4(3, s / 200, s % 200 + 1), 5070, padded("NATLIFE BIND " + token("f" + std::to_string(s) + "r", i), 96));
            }
            std::this_thread::sleep_for(10ms);
        }
    }, 2500ms);
    client_->expect_served();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(binds.sent + asks.sent, 500u);
    EXPECT_LE(binds.received_bytes + asks.received_bytes, binds.sent_bytes + asks.sent_bytes);
    EXPECT_EQ(asks.received, 0u);  // no ALIVE, no ASKED: the ASKs could not carry both
    record("victims bind", binds);
    record("victims ask", asks);
    record("fill", fill);
    EXPECT_EQ(fill.sent, 157u * 64);
    EXPECT_LE(fill.received_bytes, fill.sent_bytes);
}

TEST_F(PeerUnderAttack, AlgRewriteOfForgedMessagesStaysWithinTheBase64OfWhatArrived) {
    start_peer({"-alg", "rewrite", "-algAddr", "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe"});
    client_ = std::make_unique<Client>();
    std::string hosts = "INVITE sip:a SIP/2.0\n";
    for (int i = 0; i < 60; ++i) hosts += "v:U a\nm:<sip:b>\n";
    hosts += "\n";
    Crowd victims(40001);
    ASSERT_TRUE(victims.ok());
    under([&] {
        for (int v = 0; v < 200; ++v) {
            victims.send(v4(9, 1, v + 1), 5060, hosts);
            victims.send(v4(9, 1, v + 1), 5060, sip_request(false));
            std::this_thread::sleep_for(1ms);
        }
    }, 100ms);
    client_->expect_served();
    std::this_thread::sleep_for(300ms);
    record("victims", victims);
    EXPECT_EQ(victims.received, 400u);
    const std::size_t bound = (std::max(hosts.size(), sip_request(false).size()) + 2) / 3 * 4;
    EXPECT_LE(victims.largest, bound);
    EXPECT_LE(victims.received_bytes, (victims.sent_bytes + 2 * victims.sent) * 4 / 3);
}

TEST_F(PeerUnderAttack, ACrowdOfRealAddressesHoldingMediaSessionsLeavesRoomForNewcomers) {
    start_peer({"-mediaCap", "1000000"});
    // 5,200 addresses with two sessions each, kept alive with a packet a second.
    std::mutex lock;
    std::map<std::pair<std::string, int>, rtp::Cookie> held;
    std::unique_ptr<Crowd> crowd[2];
    for (int c = 0; c < 2; ++c) {
        crowd[c] = std::make_unique<Crowd>(41000 + c, false, [&, c](const std::string& to, const std::string& bytes) {
            const auto cookie = opened_cookie(bytes);
            if (!cookie) return;
            std::lock_guard<std::mutex> hold(lock);
            held[{to, c}] = *cookie;
        });
        ASSERT_TRUE(crowd[c]->ok());
    }
    const auto keep_up = [&] {
        std::map<std::pair<std::string, int>, rtp::Cookie> now;
        {
            std::lock_guard<std::mutex> hold(lock);
            now = held;
        }
        for (const auto& [who, cookie] : now) crowd[who.second]->send(who.first, 5004, media(Media::packet, 1, cookie));
    };
    for (int a = 0; a < 5200; ++a) {
        for (auto& c : crowd) c->send(v4(4, a / 250, a % 250 + 1), 5004, media(Media::open, 0));
        if (a % 500 == 499) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    keep_up();
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(held.size(), 10400u);
    }
    RecordProperty("crowd sessions' rss kib", status_of_peer("VmRSS"));
    client_ = std::make_unique<Client>();
    under([&] {
        for (int i = 0; i < 3; ++i) {
            keep_up();
            std::this_thread::sleep_for(1s);
        }
    }, 0ms);
    client_->expect_served();
    record("crowd 0", *crowd[0]);
    record("crowd 1", *crowd[1]);
}

TEST_F(PeerUnderAttack, ForgedOpensDoNotSpendTheCapOfSessionsThatHoldACookie) {
    start_peer();
    client_ = std::make_unique<Client>();
    Crowd forged(41000);
    ASSERT_TRUE(forged.ok());
    const std::string open = media(Media::open, 0);
    // 150,000 opens at an even 60,000 a second, each forged source under its 120 a second.
    const Clock::time_point start = Clock::now();
    Clock::time_point end;
    under([&] {
        for (int s = 0; s < 150000; ++s) {
            while (s > 60000 * std::chrono::duration<double>(Clock::now() - start).count()) {
                std::this_thread::yield();
            }
            forged.send(v4(5, (s / 250) % 250, s % 250 + 1), 5004, open);
        }
        end = Clock::now();
    }, 200ms, 30);
    client_->expect_served();
    record("forged opens", forged);
    const double seconds = std::chrono::duration<double>(end - start).count();
    RecordProperty("flood seconds", std::to_string(seconds));
    EXPECT_GE(forged.sent, 149000u);
    RecordProperty("flood rate", std::to_string(forged.sent / seconds));
    // What the opens got is bounded by their own budget: 2,000 a second and a burst of 500.
    EXPECT_LE(forged.received, 500 + 2000 * (seconds + 0.5));
}

TEST_F(PeerUnderAttack, SlowTcpConnectionsFromAFewSourcesDoNotStarveSipOverTcp) {
    start_peer();
    client_ = std::make_unique<Client>();
    // 64 sources keeping 4 silent connections each open, reconnecting as the peer ends them.
    std::atomic<bool> done{false};
    std::atomic<int> connects{0};
    std::thread attacker([&] {
        std::vector<int> slots(256, -1);
        while (!done) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i] >= 0) {
                    pollfd p{slots[i], POLLIN, 0};
                    if (::poll(&p, 1, 0) == 0) continue;
                    ::close(slots[i]);
                    slots[i] = -1;
                }
                const int fd = client_socket(SOCK_STREAM, v4(6, 0, static_cast<int>(i / 4) + 1));
                socklen_t len = 0;
                sockaddr_storage to = address(peer_ip, 5060, len);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) {
                    slots[i] = fd;
                    ++connects;
                } else {
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        for (int fd : slots) {
            if (fd >= 0) ::close(fd);
        }
    });
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 20; ++i) {
        client_->round();
        std::this_thread::sleep_for(200ms);
    }
    done = true;
    attacker.join();
    client_->expect_served();
    RecordProperty("connects", connects.load());
    EXPECT_GE(connects.load(), 256);
}

// Port 5061: connections that never start their handshake are held at most four a source and
// ended after the 5 s bound; the fingerprint over UDP is answered a source's burst of ten.
TEST_F(PeerUnderAttack, SilentTlsHandshakesAreBoundedPerSourceAndInTimeAndFingerprintsRateLimited) {
    start_peer();
    const Clock::time_point start = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
        const int fd = client_socket(SOCK_STREAM, v4(7, 0, 1));
        socklen_t len = 0;
        sockaddr_storage to = address(peer_ip, 5061, len);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0);
        fds.push_back(fd);
    }
    int closed_at_once = 0;
    std::vector<int> held;
    for (int fd : fds) {
        const std::optional<std::string> got = receive(fd, 300ms);
        if (got && got->empty()) {
            ++closed_at_once;
        } else {
            EXPECT_FALSE(got);  // nothing is sent before a ClientHello
            held.push_back(fd);
        }
    }
    EXPECT_EQ(closed_at_once, 2);
    for (int fd : held) {
        const std::optional<std::string> got = receive(fd, 8s);
        const auto after = Clock::now() - start;
        EXPECT_TRUE(got && got->empty());
        EXPECT_GE(after, 4500ms);
        EXPECT_LT(after, 8s);
    }
    for (int fd : fds) ::close(fd);

    const int udp = client_socket(SOCK_DGRAM, client_ip);
    platform::SocketAddress local{*platform::parse_ip(client_ip), 0};
    const std::string request = wire::fingerprint_request(
        {.host = peer_ip, .local = local, .call_id = "c", .tag = "t", .branch = "b"});
    socklen_t len = 0;
    sockaddr_storage to = address(peer_ip, 5060, len);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::sendto(udp, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                  static_cast<ssize_t>(request.size()));
    }
    int answers = 0;
    while (const std::optional<std::string> got = receive(udp, 500ms)) {
        EXPECT_LE(got->size(), request.size());
        EXPECT_TRUE(wire::read_fingerprint_answer(*got)) << *got;
        ++answers;
    }
    ::close(udp);
    EXPECT_EQ(answers, 10);
    EXPECT_TRUE(peer_->wait_for_log("tls fingerprint: answered 10, refused 10, unreadable 0", 3s))
        << peer_->stderr_text();
    EXPECT_TRUE(peer_->wait_for_log("sip tls: answered 0, refused 2, incomplete 4", 3s)) << peer_->stderr_text();
}

TEST_F(PeerUnderAttack, SilentPageConnectionsAreCappedAndEndedAfterTheIdleBound) {
    start_peer();
    client_ = std::make_unique<Client>();
    const int before = threads_of_peer();
    // 200 sources with 10 silent connections each.
    std::vector<int> silent;
    for (int s = 0; s < 200; ++s) {
        for (int i = 0; i < 10; ++i) {
            const int fd = client_socket(SOCK_STREAM, v4(7, 0, s + 1));
            socklen_t len = 0;
            sockaddr_storage to = address(peer_ip, 8080, len);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) silent.push_back(fd);
            else ::close(fd);
        }
    }
    EXPECT_EQ(silent.size(), 2000u);
    std::this_thread::sleep_for(500ms);
    RecordProperty("threads before", before);
    RecordProperty("threads under attack", threads_of_peer());
    RecordProperty("rss under attack kib", status_of_peer("VmRSS"));
    EXPECT_LE(threads_of_peer(), before + 128 + 8);
    for (int i = 0; i < 20; ++i) client_->round();
    client_->expect_served();
    // Past the 10 s idle bound every one of them has been ended by the peer.
    std::this_thread::sleep_for(14s);
    int open = 0;
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        if (::poll(&p, 1, 0) == 0 || ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) ++open;
        ::close(fd);
    }
    EXPECT_EQ(open, 0);
    EXPECT_LE(threads_of_peer(), before + 8);
}

TEST_F(PeerUnderAttack, CountLineTellsDatagramsWithNothingToAnswerFromTooLargeOnes) {
    start_peer();
    client_ = std::make_unique<Client>();
    Crowd junk(41000);
    ASSERT_TRUE(junk.ok());
    under([&] {
        for (int i = 0; i < 50; ++i) junk.send(v4(8, 0, i + 1), 5080, "not a SIP message " + std::to_string(i));
        junk.send(v4(8, 1, 1), 15000, std::string(9000, 'x'));
    }, 0ms);
    client_->expect_served();
    record("junk", junk);
    EXPECT_EQ(junk.received, 0u);
    EXPECT_TRUE(peer_->wait_for_log("too large 1), silent 0, ignored 50", 5s)) << peer_->stderr_text();
}

TEST_F(PeerUnderAttack, AnIpv6Slash64CountsAsOneSourceForMediaSessions) {
    start_peer();
    client_ = std::make_unique<Client>();
    // Many addresses of one /64, each opening and starting a session: two in all.
    std::mutex lock;
    std::vector<std::pair<std::string, rtp::Cookie>> cookies;
    Crowd crowd(41000, true, [&](const std::string& to, const std::string& bytes) {
        const auto cookie = opened_cookie(bytes);
        if (!cookie) return;
        std::lock_guard<std::mutex> hold(lock);
        cookies.emplace_back(to, *cookie);
    });
    ASSERT_TRUE(crowd.ok());
    under([&] {
        for (int a = 1; a <= 100; ++a) crowd.send("2001:db8:100:1::" + std::to_string(a), 5004, media(Media::open, 0), "2001:db8::2");
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [ip, cookie] : cookies) crowd.send(ip, 5004, media(Media::packet, 1, cookie), "2001:db8::2");
    }, 0ms);
    client_->expect_served();
    std::this_thread::sleep_for(300ms);
    record("one /64", crowd);
    EXPECT_EQ(cookies.size(), 100u);
    EXPECT_EQ(crowd.received, 100u + 2u);  // the opens, then two sessions' answers
}

}  // namespace
