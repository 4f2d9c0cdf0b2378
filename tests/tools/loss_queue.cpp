// Seeded random loss for the integration tests, run in the router namespace (this machine's
// kernel has no netem): nftables hands the packets of each way to an NFQUEUE, and this tool
// drops each one with the given chance and accepts the rest at once:
//
//   loss_queue --loss PCT [--seed N] QUEUE...
//
// Each queue draws from a generator of its own seeded from N and the queue number, one draw a
// packet, so the same seed drops the same packet numbers of each way. Prints "dropping on
// N..." when ready; on SIGTERM one line per queue, then exits:
//   queue 1: dropped 3, passed 57
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "term_signals.hpp"

namespace {

struct Queue {
    nfq_q_handle* handle = nullptr;
    std::mt19937_64 draws;
    long dropped = 0, passed = 0;
};

struct Loss {
    double chance = 0;  // 0 to 1
    std::map<int, Queue> queues;
};

int on_packet(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
    auto& loss = *static_cast<Loss*>(data);
    const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) return 0;
    const std::uint32_t id = ntohl(ph->packet_id);
    for (auto& [num, q] : loss.queues) {
        if (q.handle != qh) continue;
        const bool drop = std::uniform_real_distribution<double>(0, 1)(q.draws) < loss.chance;
        ++(drop ? q.dropped : q.passed);
        return nfq_set_verdict(qh, id, drop ? NF_DROP : NF_ACCEPT, 0, nullptr);
    }
    return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "loss_queue: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Loss loss;
    unsigned long long seed = 1;
    bool have_loss = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--loss" && i + 1 < argc) {
            loss.chance = std::strtod(argv[++i], nullptr) / 100;
            have_loss = true;
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            char* end = nullptr;
            const long num = std::strtol(a.c_str(), &end, 10);
            if (*end != '\0' || num < 0 || num > 65535) fail("not a queue number: " + a);
            loss.queues[static_cast<int>(num)];
        }
    }
    if (!have_loss || loss.chance < 0 || loss.chance > 1 || loss.queues.empty()) {
        fail("usage: loss_queue --loss PCT [--seed N] QUEUE...");
    }
    for (auto& [num, q] : loss.queues) q.draws.seed(seed * 65537 + static_cast<unsigned long long>(num));

    const sigset_t none = term_signals::block();

    nfq_handle* h = nfq_open();
    if (h == nullptr) fail(std::string("nfq_open: ") + std::strerror(errno));
    for (auto& [num, q] : loss.queues) {
        q.handle = nfq_create_queue(h, static_cast<std::uint16_t>(num), on_packet, &loss);
        if (q.handle == nullptr) fail("cannot bind queue " + std::to_string(num) + ": " + std::strerror(errno));
        if (nfq_set_mode(q.handle, NFQNL_COPY_META, 0) < 0) fail("nfq_set_mode failed");
    }
    const int fd = nfq_fd(h);
    std::string names;
    for (const auto& [num, q] : loss.queues) names += " " + std::to_string(num);
    std::fprintf(stderr, "dropping on%s\n", names.c_str());

    alignas(8) static char buf[1 << 16];
    while (!term_signals::stopped) {
        pollfd p{fd, POLLIN, 0};
        const int n = ppoll(&p, 1, nullptr, &none);
        if (n < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
        if (n <= 0) continue;
        for (;;) {
            const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) continue;
                break;
            }
            nfq_handle_packet(h, buf, static_cast<int>(got));
        }
    }
    for (auto& [num, q] : loss.queues) {
        std::fprintf(stderr, "queue %d: dropped %ld, passed %ld\n", num, q.dropped, q.passed);
        nfq_destroy_queue(q.handle);
    }
    nfq_close(h);
    return 0;
}
