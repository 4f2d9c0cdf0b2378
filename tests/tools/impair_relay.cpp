// A seeded userspace impairment relay for the call quality test, run in the router namespace
// of the integration tests (this machine's kernel has no netem). It relays UDP between one
// client and one peer:
//
//   impair_relay --listen IP:PORT --to IP:PORT [--seed N] [--up SPEC] [--down SPEC]
//
// "up" is client to peer, "down" peer to client. SPEC is a comma list of:
//   delay=MS       fixed delay (every datagram)
//   jitter=MS      extra delay drawn uniformly from 0 to MS
//   loss=PCT       random loss
//   burst=P:R      Gilbert loss: P % chance to enter the losing state, R % to leave it
//   reorder=PCT    chance to hold a datagram back by hold=MS more (default 45)
//   dup=PCT        chance to send a second copy 0.5 ms after the first
//   block          drop every media datagram
//   cut=S          from S seconds after the first media datagram from the client on, drop
//                  every datagram (media, open and close alike): the path is cut
//   mediacut=S     the same for media datagrams only: the open and close exchanges pass
// Only the test's media datagrams (RTP with "TTmd" at offset 12) are impaired beyond the fixed
// delay and the cut; the open and close exchanges (RTCP) pass, so the counts below are
// exactly the media packets. Each
// direction draws from a generator of its own, a fixed number of draws per packet, so the
// same seed gives the same decisions for the same packet numbers.
//
// Prints "relaying ..." when ready. On SIGTERM it prints one line per direction and exits:
//   up: media 500, dropped 12, longest 3, duplicated 4, held 6, reordered 6, jitter 4.02,
//   pdv99 11.83, delay50 36.10
// The last four are what the relay really did to the media datagrams it sent on, as it sent
// them (a busy machine delays its sends): the packets that left after one of higher sequence
// (agent sequence up, the peer's down; copies passed over), the RFC 3550 jitter and the p99
// of the transit variation against the sender's own send time written in each datagram, and
// the median of the delay added here, in ms. Arrival times are the system's stamps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_receive_time.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t stopping = 0;

struct Spec {
    double delay_ms = 0, jitter_ms = 0, loss_pct = 0, reorder_pct = 0, hold_ms = 45, dup_pct = 0;
    double burst_enter_pct = 0, burst_leave_pct = 100;
    bool burst = false, block = false;
    std::optional<double> cut_s;
    bool cut_all = false;
};

struct Tally {
    long media = 0, dropped = 0, longest = 0, run = 0, duplicated = 0, held = 0;
};

std::uint64_t get_be(const std::string& d, std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

// What the relay did to the media datagrams it sent on, one direction.
class Applied {
public:
    // sequence: the sender's; sent_ns: the sender's send time on its own clock.
    void note(std::uint32_t sequence, std::int64_t sent_ns, Clock::time_point arrived, Clock::time_point left) {
        const std::int64_t left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left.time_since_epoch()).count();
        const std::int64_t transit = left_ns - sent_ns;
        if (!transits_.empty()) jitter_ += (std::abs(static_cast<double>(transit - transits_.back())) - jitter_) / 16;
        transits_.push_back(transit);
        delays_.push_back(std::chrono::duration<double, std::milli>(left - arrived).count());
        if (seen_.insert(sequence).second) {
            if (any_ && sequence < highest_) ++reordered_;
            highest_ = any_ ? std::max(highest_, sequence) : sequence;
            any_ = true;
        }
    }

    std::string text() const {
        if (transits_.empty()) return "reordered 0, jitter 0, pdv99 0, delay50 0";
        const std::int64_t least = *std::min_element(transits_.begin(), transits_.end());
        std::vector<double> variation;
        for (std::int64_t t : transits_) variation.push_back(static_cast<double>(t - least) / 1e6);
        std::vector<double> delays = delays_;
        char out[160];
        std::snprintf(out, sizeof out, "reordered %ld, jitter %.2f, pdv99 %.2f, delay50 %.2f", reordered_, jitter_ / 1e6,
                      rank(variation, 99), rank(delays, 50));
        return out;
    }

private:
    static double rank(std::vector<double>& v, double p) {
        std::sort(v.begin(), v.end());
        const auto r = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
    }

    std::vector<std::int64_t> transits_;
    std::vector<double> delays_;
    double jitter_ = 0;
    std::set<std::uint32_t> seen_;
    std::uint32_t highest_ = 0;
    bool any_ = false;
    long reordered_ = 0;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "impair_relay: %s\n", why.c_str());
    std::exit(2);
}

Spec parse_spec(const std::string& text) {
    Spec s;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "block") {
            s.block = true;
        } else if (key == "burst") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos) usage("burst=P:R");
            s.burst = true;
            s.burst_enter_pct = std::stod(value.substr(0, colon));
            s.burst_leave_pct = std::stod(value.substr(colon + 1));
        } else if (key == "cut" || key == "mediacut") {
            s.cut_s = std::stod(value);
            s.cut_all = key == "cut";
        } else {
            const double v = std::stod(value);
            if (key == "delay") s.delay_ms = v;
            else if (key == "jitter") s.jitter_ms = v;
            else if (key == "loss") s.loss_pct = v;
            else if (key == "reorder") s.reorder_pct = v;
            else if (key == "hold") s.hold_ms = v;
            else if (key == "dup") s.dup_pct = v;
            else usage("unknown item " + key);
        }
    }
    return s;
}

sockaddr_in parse_address(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (colon == std::string::npos || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        usage("bad address " + text);
    }
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return a;
}

// RTP, not RTCP (RFC 5761: packet types 192 to 223 in the second byte), with the test's magic.
bool is_media(const std::string& d) {
    if (d.size() < 16) return false;
    const auto type = static_cast<unsigned char>(d[1]);
    return (type < 192 || type > 223) && d.compare(12, 4, "TTmd") == 0;
}

// One direction's decisions.
class Impairment {
public:
    Impairment(Spec spec, std::uint64_t seed) : spec_(spec), random_(seed) {}

    // The delays at which copies of the datagram leave; empty when it is dropped. `start`: the
    // first media datagram from the client, if one came.
    std::vector<Clock::duration> decide(const std::string& datagram, Clock::time_point arrived,
                                        std::optional<Clock::time_point> start) {
        const auto ms = [](double v) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(v)); };
        const bool cut = spec_.cut_s && start &&
                         arrived >= *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*spec_.cut_s));
        if (!is_media(datagram)) {
            if (cut && spec_.cut_all) return {};
            return {ms(spec_.delay_ms)};
        }
        ++tally.media;
        // Always the same five draws per packet.
        const double loss_draw = uniform(), state_draw = uniform(), jitter_draw = uniform(),
                     hold_draw = uniform(), dup_draw = uniform();
        bool lost = spec_.block || cut || loss_draw * 100 < spec_.loss_pct;
        if (spec_.burst) {
            bad_ = bad_ ? !(state_draw * 100 < spec_.burst_leave_pct) : state_draw * 100 < spec_.burst_enter_pct;
            lost = lost || bad_;
        }
        if (lost) {
            ++tally.dropped;
            tally.longest = std::max(tally.longest, ++tally.run);
            return {};
        }
        tally.run = 0;
        double delay = spec_.delay_ms + jitter_draw * spec_.jitter_ms;
        if (hold_draw * 100 < spec_.reorder_pct) {
            delay += spec_.hold_ms;
            ++tally.held;
        }
        std::vector<Clock::duration> out{ms(delay)};
        if (dup_draw * 100 < spec_.dup_pct) {
            out.push_back(ms(delay + 0.5));
            ++tally.duplicated;
        }
        return out;
    }

    Tally tally;

private:
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }

    Spec spec_;
    std::mt19937_64 random_;
    bool bad_ = false;
};

struct Pending {
    Clock::time_point due;
    long order;
    bool up;
    std::string bytes;
    Clock::time_point arrived;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

void print(const char* name, const Tally& t, const Applied& a) {
    std::fprintf(stderr, "%s: media %ld, dropped %ld, longest %ld, duplicated %ld, held %ld, %s\n", name, t.media,
                 t.dropped, t.longest, t.duplicated, t.held, a.text().c_str());
}

// One datagram with the system's stamp of its arrival (now when there is none).
std::optional<std::pair<std::string, Clock::time_point>> receive(int fd, sockaddr_in& from, std::string& buffer) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    const Clock::time_point arrived = platform::udp::arrival_in(msg, Clock::now());
    return std::make_pair(buffer.substr(0, static_cast<std::size_t>(n)), arrived);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, to, up_spec, down_spec;
    std::uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--listen") listen = value;
        else if (flag == "--to") to = value;
        else if (flag == "--seed") seed = std::stoull(value);
        else if (flag == "--up") up_spec = value;
        else if (flag == "--down") down_spec = value;
        else usage("unknown flag " + flag);
    }
    if (listen.empty() || to.empty()) usage("--listen and --to are needed");

    struct sigaction stop{};
    stop.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &stop, nullptr);  // no SA_RESTART: poll returns at once

    const sockaddr_in front_address = parse_address(listen);
    const sockaddr_in peer_address = parse_address(to);
    const int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int back = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(front, reinterpret_cast<const sockaddr*>(&front_address), sizeof front_address) != 0 ||
        ::connect(back, reinterpret_cast<const sockaddr*>(&peer_address), sizeof peer_address) != 0) {
        std::fprintf(stderr, "impair_relay: %s\n", std::strerror(errno));
        return 1;
    }
    const int on = 1;
    ::setsockopt(front, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(back, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    Impairment up(parse_spec(up_spec), seed * 2), down(parse_spec(down_spec), seed * 2 + 1);
    Applied applied_up, applied_down;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
    sockaddr_in client{};
    bool have_client = false;
    std::optional<Clock::time_point> start;
    long order = 0;
    std::fprintf(stderr, "relaying %s <-> %s\n", listen.c_str(), to.c_str());

    std::string buffer(65536, '\0');
    while (!stopping) {
        int timeout = 100;
        if (!queue.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue.top().due - Clock::now());
            timeout = static_cast<int>(std::clamp<long>(left.count(), 0, 100));
        }
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (;;) {
                sockaddr_in from{};
                auto got = receive(fds[i].fd, from, buffer);
                if (!got) break;
                const auto& [datagram, arrived] = *got;
                const bool is_up = i == 0;
                if (is_up) {
                    client = from;
                    have_client = true;
                    if (!start && is_media(datagram)) start = arrived;
                }
                for (Clock::duration d : (is_up ? up : down).decide(datagram, arrived, start)) {
                    queue.push({arrived + d, order++, is_up, datagram, arrived});
                }
            }
        }
        while (!queue.empty() && queue.top().due <= Clock::now()) {
            const Pending& p = queue.top();
            if (is_media(p.bytes) && p.bytes.size() >= 64) {
                // Up: the agent's sequence and send time; down: the peer's sequence and its
                // send time (receive time plus hold).
                if (p.up) {
                    applied_up.note(static_cast<std::uint32_t>(get_be(p.bytes, 28, 4)),
                                    static_cast<std::int64_t>(get_be(p.bytes, 32, 8)), p.arrived, Clock::now());
                } else {
                    applied_down.note(static_cast<std::uint32_t>(get_be(p.bytes, 52, 4)),
                                      static_cast<std::int64_t>(get_be(p.bytes, 40, 8) + get_be(p.bytes, 48, 4)),
                                      p.arrived, Clock::now());
                }
            }
            if (p.up) {
                ::send(back, p.bytes.data(), p.bytes.size(), 0);
            } else if (have_client) {
                ::sendto(front, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                         sizeof client);
            }
            queue.pop();
        }
    }
    print("up", up.tally, applied_up);
    print("down", down.tally, applied_down);
    return 0;
}
