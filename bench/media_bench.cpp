// The call quality test's two measured costs. Runs in a private network namespace of its own
// (needs root).
//
//   media_bench sender [seconds]   how late a 10 ms schedule of sends leaves, on an idle and
//                                  on a loaded machine, absolute deadlines beside relative
//                                  sleeps; and the real agent's SenderJitterMs in both states
//   media_bench peer [seconds]     the test peer on one core: packets answered a second for a
//                                  rising offered load over many sessions, and its CPU per
//                                  packet (from /proc), with a load generator on the other core;
//                                  beside each row the same load on a minimal echo with the
//                                  peer's batching (bench/udp_echo.cpp) on the same core
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline_sleep.hpp"
#include "platform/thread_priority.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_reader.hpp"
#include "tests/support/netns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;

// Nearest-rank percentile: of 500 samples, p99 is rank ceil(495) = 495, index 494. The rank is
// kept between 1 and the size, so p = 0 gives the smallest value, but the vector must not be
// empty. It is taken by value because the sort must not disturb the caller's order: sender() still
// reads the last send from it afterwards.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100 * static_cast<double>(v.size()))));
    return v[std::min(rank, v.size()) - 1];
}

// Busy threads on every core until stopped: the "loaded machine".
class Load {
public:
    // With on false no thread starts and the object does nothing, so callers can declare it in
    // either case. hardware_concurrency() may return 0 when the count is unknown; the minimum of
    // two covers that.
    explicit Load(bool on) {
        if (!on) return;
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                // volatile obliges the compiler to perform each read and write, so the loop stays
                // real work.
                volatile std::uint64_t x = 0;
                while (!stop_) x = x + 1;
            });
        }
    }
    // The load lasts as long as the object's scope. The flag has to be set before the joins, or
    // they would wait forever.
    ~Load() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Lateness in ms of each send of a 10 ms schedule.
std::vector<double> schedule_here(int packets, bool absolute) {
    platform::DeadlineSleeper sleeper;
    std::vector<double> late;
    // The start lies 5 ms ahead so that the first deadline is still to come when the loop reaches
    // it.
    const Clock::time_point t0 = Clock::now() + 5ms;
    Clock::time_point last;
    for (int i = 0; i < packets; ++i) {
        // Each due time is counted from t0 and not from the last wake-up, so lateness is measured
        // against the ideal schedule in both modes. If each relative sleep overran by 0.1 ms, send
        // 100 would be about 10 ms late; with absolute deadlines one late wake-up does not shift
        // the next deadline.
        const Clock::time_point due = t0 + i * 10ms;
        if (absolute || i == 0) {
            sleeper.sleep_until(due);
        } else {
            std::this_thread::sleep_for(10ms);  // the naive way: each wake-up's delay adds up
        }
        // No packet is sent here: the moment after the wake-up stands for the send.
        last = Clock::now();
        late.push_back(std::chrono::duration<double, std::milli>(last - due).count());
    }
    return late;
}

// Both absolute kinds run the same loop and differ only in the priority of the thread that runs
// it.
enum class Sleep { absolute, absolute_raised, relative };

// Lateness in ms of each send of a 10 ms schedule, on a thread of its own.
std::vector<double> schedule(int packets, Sleep how) {
    std::vector<double> late;
    // The thread ends with the measurement, so a raised priority does not carry over to the next
    // row. The join comes before late is read, so the two threads do not touch it at once.
    std::thread([&] {
        if (how == Sleep::absolute_raised) platform::raise_thread_priority_for_media();
        late = schedule_here(packets, how != Sleep::relative);
    }).join();
    return late;
}

// Has the running agent do a media test of the given length and takes the figure from its JSON
// answer. Empty when the exchange fails, the status is not 200 or the body does not parse; the
// table then shows "failed".
std::optional<double> agent_sender_jitter(int seconds) {
    const auto r = testsupport::http_exchange(
        testsupport::get_request("/mediaTest?ptime=10&seconds=" + std::to_string(seconds)), 120s);
    if (!r || r->status != 200) return std::nullopt;
    const auto doc = testsupport::parse_json(r->body);
    if (!doc) return std::nullopt;
    return (*doc)["SenderJitterMs"].real;
}

int sender(int seconds) {
    testsupport::AgentProcess peer({"-addr", "127.0.0.1", "-http", "", "-logEvery", "3600"}, {}, {}, TESTPEER_BINARY);
    testsupport::AgentProcess agent({"-udpTestHost", "127.0.0.1"}, {}, {}, TESTTOOL_BINARY);
    if (!agent.wait_listening() || !peer.wait_for_log("udp on")) {
        std::fprintf(stderr, "media_bench: agent or peer did not start\n");
        return 1;
    }
    // One send every 10 ms is 100 a second, so 5 seconds give 500 sends.
    const int packets = seconds * 100;
    std::printf("sender schedule, ptime 10 ms, %d sends per row (lateness in ms)\n\n", packets);
    std::printf("| machine | sleep | p50 | p99 | max | last send late |\n|---|---|---:|---:|---:|---:|\n");
    for (bool loaded : {false, true}) {
        // Declared inside the loop, so the busy threads run through the three schedules and the
        // agent's own test, and are joined before the next round.
        Load load(loaded);
        for (Sleep how : {Sleep::absolute_raised, Sleep::absolute, Sleep::relative}) {
            const std::vector<double> late = schedule(packets, how);
            const char* name = how == Sleep::relative  ? "relative, 10 ms each"
                               : how == Sleep::absolute ? "absolute deadlines, normal priority"
                                                        : "absolute deadlines, raised priority (the agent's)";
            // The last column tells drift from single delays: when lateness adds up, the last send
            // is near the maximum, while one bad wake-up raises only the maximum.
            std::printf("| %s | %s | %.3f | %.3f | %.3f | %.3f |\n", loaded ? "loaded" : "idle", name, percentile(late, 50),
                        percentile(late, 99), *std::max_element(late.begin(), late.end()), late.back());
        }
        const auto agent_p99 = agent_sender_jitter(seconds);
        // The temporary string lives until the end of the whole printf call, so its c_str() stays
        // valid there.
        std::printf("| %s | the agent's SenderJitterMs (p99) | | %s | | |\n", loaded ? "loaded" : "idle",
                    agent_p99 ? std::to_string(*agent_p99).c_str() : "failed");
    }
    return 0;
}

// --- peer capacity ---

long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, which may itself hold spaces or
    // parentheses. Counting therefore starts after the last one.
    const std::size_t close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Skipping ") " makes the state the first word read, which is field 3 in the numbering of
    // proc(5); user and system time are fields 14 and 15, in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Process 0 means the calling thread. Children already running keep their own affinity, so
// peer_capacity() calls this after it has started both servers on the other core.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The namespace's count of UDP datagrams dropped for a full receive buffer (/proc/net/snmp).
long receive_buffer_drops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        // The file has two lines with this prefix, first the names and then the values. The colon
        // and space keep out the "UdpLite:" lines.
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        // Walks both lines in step, so the column is found by name wherever it stands. The "Udp:"
        // prefixes pair with each other.
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stol(value);
        }
    }
    return -1;
}

// Copied freely, so it does not own the descriptor: peer_capacity() closes each one after its row.
struct Session {
    int fd = -1;
    rtp::Cookie cookie{};
    std::uint32_t seq = 0;
};

// One socket a session, each from an address of its own (127.1.x.y), opened on the peer (the
// echo sends the open back as it is, which ends the exchange as well).
std::vector<Session> open_sessions(int count, std::uint16_t port) {
    std::vector<Session> sessions;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        Session s;
        s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F010000u + static_cast<std::uint32_t>(i + 1));
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        const std::string open = rtcp::encode(rtcp::Open{.ssrc = static_cast<std::uint32_t>(i + 1)}, rtcp::agent_cname);
        char buffer[2048];
        // UDP may lose the open or its answer, so it is sent again after each wait of up to 20 ms,
        // for at most 50 tries or about a second.
        for (int attempt = 0; attempt < 50; ++attempt) {
            ::send(s.fd, open.data(), open.size(), 0);
            pollfd pfd{s.fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) > 0) {
                const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
                const auto answer = n > 0 ? rtcp::decode(std::string_view(buffer, static_cast<std::size_t>(n))) : std::nullopt;
                if (answer && std::holds_alternative<rtcp::Open>(*answer)) {
                    s.cookie = std::get<rtcp::Open>(*answer).cookie;
                    break;
                }
            }
        }
        sessions.push_back(s);
    }
    return sessions;
}

struct Round {
    long sent = 0, answered = 0;
    double seconds = 0, peer_cpu_s = 0;
};

// Offers `rate` packets a second spread over the sessions for the duration; counts answers.
Round offer(std::vector<Session>& sessions, int rate, int seconds, pid_t peer) {
    Round r;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long cpu0 = cpu_ticks(peer);
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point end = t0 + std::chrono::seconds(seconds);
    // The time between two packets over all sessions together: 200,000 ns at 5,000 a second, 6,250
    // ns at 160,000.
    const auto gap = std::chrono::nanoseconds(1000000000LL / rate);
    Clock::time_point next = t0;
    std::size_t turn = 0;
    rtp::Probe p;
    char buffer[2048];
    std::vector<pollfd> fds;
    for (const Session& s : sessions) fds.push_back({s.fd, POLLIN, 0});
    while (Clock::now() < end) {
        // Send what is due by now, then collect answers.
        const Clock::time_point now = Clock::now();
        // Catches up on all packets that fell due during the last poll: after 1 ms at 160,000 a
        // second that is a burst of 160. The schedule moves on even when a send fails, so a
        // failure lowers the sent count and is not made up later.
        while (next <= now) {
            // Takes the sessions in turn, so each carries an equal share of the rate with a
            // sequence of its own.
            Session& s = sessions[turn++ % sessions.size()];
            p.cookie = s.cookie;
            p.agent_seq = s.seq++;
            const std::string d = rtp::encode(p, 172);
            if (::send(s.fd, d.data(), d.size(), 0) > 0) ++r.sent;
            next += gap;
        }
        ::poll(fds.data(), fds.size(), 1);
        // The sockets are non-blocking, so each ready one is read until it has nothing left.
        for (const pollfd& f : fds) {
            if (!(f.revents & POLLIN)) continue;
            while (::recv(f.fd, buffer, sizeof buffer, 0) > 0) ++r.answered;
        }
    }
    // Answers still on their way.
    const Clock::time_point drain = Clock::now() + 200ms;
    while (Clock::now() < drain) {
        ::poll(fds.data(), fds.size(), 10);
        for (const pollfd& f : fds) {
            while (::recv(f.fd, buffer, sizeof buffer, 0) > 0) ++r.answered;
        }
    }
    // The time includes the 200 ms of draining, as does the CPU reading below. With 5,000 packets
    // a second offered for 5 s and all answered, the rate comes out near 25,000 / 5.2 = 4,808.
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.peer_cpu_s = static_cast<double>(cpu_ticks(peer) - cpu0) / static_cast<double>(ticks);
    return r;
}

int peer_capacity(int seconds) {
    // taskset replaces itself with the command it is given, so the pid of this process is the
    // peer's own and its CPU time can be read from /proc.
    testsupport::AgentProcess peer({"-c", "1", TESTPEER_BINARY, "-addr", "127.0.0.1", "-http", "", "-logEvery", "3600",
                                    "-mediaCap", "10000000"},
                                   {}, {}, "/usr/bin/taskset");
    testsupport::AgentProcess echo({"-c", "1", UDP_ECHO_BINARY, "15004"}, {}, {}, "/usr/bin/taskset");
    if (!peer.wait_for_log("udp on")) {
        std::fprintf(stderr, "media_bench: the peer did not start: %s\n", peer.stderr_text().c_str());
        return 1;
    }
    std::this_thread::sleep_for(100ms);
    // No log line is awaited from the echo; that it still runs after the pause is taken as the
    // sign that it started.
    if (!echo.running()) {
        std::fprintf(stderr, "media_bench: the echo did not start: %s\n", echo.stderr_text().c_str());
        return 1;
    }
    pin_to(0);
    std::printf("test peer and minimal echo (bench/udp_echo.cpp) on one core (cpu 1), in turn; load generator on\n"
                "cpu 0; 172-byte packets, %d s per row\n\n", seconds);
    std::printf("| sessions | offered pkt/s | server | answered pkt/s | answered | CPU | CPU per packet | pkt/s per core | full-buffer drops |\n");
    std::printf("|---:|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (int rate : {5000, 10000, 20000, 40000, 80000, 160000}) {
        for (const bool is_peer : {true, false}) {
            std::vector<Session> sessions = open_sessions(std::max(1, rate / 100), is_peer ? 5004 : 15004);  // 100 pkt/s each
            // Read after the sessions are open, so drops during the opens are left out. The count
            // is for the whole namespace and so includes answers dropped at the generator's own
            // sockets.
            const long drops_before = receive_buffer_drops();
            const Round r = offer(sessions, rate, seconds, is_peer ? peer.pid() : echo.pid());
            // The CPU figures are per answered packet: 100,000 answers for 0.5 s of CPU are 5 us
            // each, or 200,000 a second per core. The minimum of 1 and the test for zero CPU time
            // keep the divisions defined when nothing was sent, answered or measured.
            std::printf("| %zu | %d | %s | %.0f | %.1f %% | %.0f %% | %.2f us | %.0f | %ld |\n", sessions.size(), rate,
                        is_peer ? "peer" : "echo", r.answered / r.seconds,
                        100.0 * static_cast<double>(r.answered) / static_cast<double>(std::max(1L, r.sent)),
                        100.0 * r.peer_cpu_s / r.seconds, 1e6 * r.peer_cpu_s / static_cast<double>(std::max(1L, r.answered)),
                        r.peer_cpu_s > 0 ? static_cast<double>(r.answered) / r.peer_cpu_s : 0.0,
                        receive_buffer_drops() - drops_before);
            // Shows each row as soon as it is measured, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
            for (Session& s : sessions) ::close(s.fd);
            if (is_peer) std::this_thread::sleep_for(6s);  // the sessions go idle and end before the next peer row
        }
    }
    std::printf("\n%s\n", peer.log_messages().empty() ? "" : peer.log_messages().back().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Text that is not a number reads as 0 and so becomes the minimum of 2 seconds.
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
    if (mode != "sender" && mode != "peer") {
        std::fprintf(stderr, "usage: media_bench sender|peer [seconds]\n");
        return 2;
    }
    // Has to come before any child process or socket is made, since these belong to the namespace
    // current at their creation. The mode is checked first, so the usage text needs no root.
    testsupport::enter_private_network();
    return mode == "sender" ? sender(seconds) : peer_capacity(seconds);
}
