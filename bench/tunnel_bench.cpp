// Throughput of the protocol-switch tunnel: bytes one way, the other way, and both ways at
// once, through the agent and, beside it, directly to the same test server (which answers
// the switch request with 101 itself and then sinks, sources or both). Also the agent's CPU
// time per GiB carried and its peak RSS. Runs in a private network namespace of its own
// (needs root), so 127.0.0.1:8000 is free.
//
//   tunnel_bench [MiB]     (default 1024 one way; half of it each way for the run both ways)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t piece = 65536;

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Sends `total` bytes.
bool source(int fd, std::size_t total) {
    std::vector<char> block(piece, 'b');
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(piece, total - sent);
        if (!send_all(fd, block.data(), n)) return false;
        sent += n;
    }
    return true;
}

// Receives `total` bytes.
bool sink(int fd, std::size_t total) {
    std::vector<char> block(piece);
    for (std::size_t got = 0; got < total;) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends and receives `total` bytes each at once.
bool both(int fd, std::size_t total) {
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = source(fd, total); });
    const bool received = sink(fd, total);
    sender.join();
    return received && sent;
}

// The test server: answers each switch request ("GET /MODE?BYTES") with 101 and then runs
// the mode; after sinking it sends one byte, so that the client knows all has arrived.
class BulkServer {
public:
    BulkServer() {
        const testsupport::LoopbackListener l = testsupport::listen_loopback(16);
        listen_fd_ = l.fd;
        port_ = l.port;
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd] { serve(fd); }).detach();
            }
        });
    }
    ~BulkServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    static void serve(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        const std::size_t q = head.find('?');
        const std::string mode = head.substr(5, q - 5);
        const std::size_t total = std::strtoull(head.c_str() + q + 1, nullptr, 10);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: bulk\r\n\r\n";
        send_all(fd, answer.data(), answer.size());
        if (mode == "up") {
            if (sink(fd, total)) send_all(fd, "k", 1);
        } else if (mode == "down") {
            source(fd, total);
        } else {
            both(fd, total);
        }
        char scratch[4096];
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

// One run on a new connection to port; MB/s of each direction that carried bytes.
double run(std::uint16_t port, const std::string& mode, std::size_t total) {
    const int fd = testsupport::connect_loopback(port);
    if (fd < 0) {
        std::fprintf(stderr, "tunnel_bench: connect failed\n");
        std::exit(1);
    }
    const std::string request = "GET /" + mode + "?" + std::to_string(total) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: Upgrade\r\nUpgrade: bulk\r\n\r\n";
    send_all(fd, request.data(), request.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
        std::fprintf(stderr, "tunnel_bench: no switch: %s\n", head.c_str());
        std::exit(1);
    }
    const auto begin = Clock::now();
    bool ok = false;
    if (mode == "up") {
        ok = source(fd, total) && ::recv(fd, &c, 1, 0) == 1;
    } else if (mode == "down") {
        ok = sink(fd, total);
    } else {
        ok = both(fd, total);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "tunnel_bench: the %s run broke off\n", mode.c_str());
        std::exit(1);
    }
    return static_cast<double>(total) / 1e6 / seconds;
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::max<std::size_t>(16, std::strtoull(argv[1], nullptr, 10)) : 1024;
    const std::size_t total = mib << 20;
    testsupport::enter_private_network();
    BulkServer server;
    testsupport::AgentProcess agent(
        {"-udpTestHost", "127.0.0.1", "-testServer", "http://127.0.0.1:" + std::to_string(server.port())}, {}, {},
        TESTTOOL_BINARY);
    if (!agent.wait_listening()) {
        std::fprintf(stderr, "tunnel_bench: the agent did not start\n");
        return 1;
    }
    constexpr int runs = 3;
    std::printf("%-34s %12s %12s %9s %16s\n", "run (best of 3)", "direct MB/s", "agent MB/s", "agent %",
                "agent CPU s/GiB");
    for (const std::string mode : {"up", "down", "both"}) {
        const std::size_t bytes = mode == "both" ? total / 2 : total;
        double direct = 0;
        double through = 0;
        double cpu = 1e9;
        for (int i = 0; i < runs; ++i) {
            direct = std::max(direct, run(server.port(), mode, bytes));
            const double before = cpu_seconds(agent.pid());
            through = std::max(through, run(8000, mode, bytes));
            const double carried_gib = static_cast<double>(mode == "both" ? 2 * bytes : bytes) / (1u << 30);
            cpu = std::min(cpu, (cpu_seconds(agent.pid()) - before) / carried_gib);
        }
        const std::string label = mode == "up"     ? "browser -> server, " + std::to_string(bytes >> 20) + " MiB"
                                  : mode == "down" ? "server -> browser, " + std::to_string(bytes >> 20) + " MiB"
                                                   : "both at once, " + std::to_string(bytes >> 20) + " MiB each way";
        std::printf("%-34s %12.0f %12.0f %8.0f%% %16.2f\n", label.c_str(), direct, through, 100 * through / direct, cpu);
    }
    std::printf("\nagent peak RSS: %.1f MiB\n", static_cast<double>(testsupport::peak_rss_kib(agent.pid())) / 1024);
    return 0;
}
