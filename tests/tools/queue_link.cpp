// A userspace bottleneck for the busy-line tests, run in the router namespace of the
// integration tests (this machine's kernel has no netem): nftables hands the packets of each
// way out of the router to an NFQUEUE, and this link holds each packet's verdict as a link of
// fixed rate with a tail-drop queue would hold the packet:
//
//   queue_link --rate BYTES_PER_S --limit BYTES [--skip S] QUEUE...
//
// Per queue: a packet that would take the bytes held past the limit is dropped; any other
// leaves (is accepted) at max(now, the previous departure) + its size / rate. Sizes are the
// IPv4 total length.
//
// It records, for UDP packets to or from port 5004 (the media stream), how long each was
// held, counting the packets that arrive from S seconds (default 0) after the first of them
// on any queue. Prints "queueing N..." when ready; on SIGTERM one line per queue, then exits:
//   queue 1: median 83.512 ms, count 412, media 750, dropped 1203, passed 9980
// (median and count of the recorded sojourn times, all media packets, all drops, all
// accepted packets).
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "term_signals.hpp"

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Held {
    std::uint32_t id;
    double arrival, departure;
    long size;
    bool record;
};

struct Queue {
    int num = 0;
    nfq_q_handle* handle = nullptr;
    std::deque<Held> held;
    long held_bytes = 0;
    double last_departure = 0;
    std::vector<double> sojourn_ms;
    long media = 0, dropped = 0, passed = 0;
};

struct Link {
    double rate = 0;
    long limit = 0;
    double skip = 0;
    double first_media = -1;
    std::map<int, Queue> queues;
};

bool is_media(const unsigned char* p, int len) {
    if (len < 20 || (p[0] >> 4) != 4 || p[9] != 17) return false;
    const int ihl = (p[0] & 0x0f) * 4;
    if (len < ihl + 4) return false;
    const int sport = (p[ihl] << 8) | p[ihl + 1], dport = (p[ihl + 2] << 8) | p[ihl + 3];
    return sport == 5004 || dport == 5004;
}

int on_packet(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
    auto& link = *static_cast<Link*>(data);
    const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) return 0;
    const std::uint32_t id = ntohl(ph->packet_id);
    Queue* q = nullptr;
    for (auto& [num, queue] : link.queues) {
        if (queue.handle == qh) q = &queue;
    }
    unsigned char* payload = nullptr;
    const int len = nfq_get_payload(nfa, &payload);
    if (q == nullptr || len < 20) return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    const long size = (payload[0] >> 4) == 4 ? ((payload[2] << 8) | payload[3]) : len;
    const double now = now_s();
    const bool media = is_media(payload, len);
    if (media) {
        ++q->media;
        if (link.first_media < 0) link.first_media = now;
    }
    if (q->held_bytes + size > link.limit) {
        ++q->dropped;
        return nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
    }
    const double departure = std::max(now, q->last_departure) + static_cast<double>(size) / link.rate;
    q->last_departure = departure;
    q->held_bytes += size;
    q->held.push_back({id, now, departure, size, media && now >= link.first_media + link.skip});
    return 0;
}

// Accepts every held packet whose time has come; the time until the next one (or -1).
double release(Link& link) {
    const double now = now_s();
    double next = -1;
    for (auto& [num, q] : link.queues) {
        while (!q.held.empty() && q.held.front().departure <= now) {
            const Held h = q.held.front();
            q.held.pop_front();
            q.held_bytes -= h.size;
            ++q.passed;
            nfq_set_verdict(q.handle, h.id, NF_ACCEPT, 0, nullptr);
            if (h.record) q.sojourn_ms.push_back((now_s() - h.arrival) * 1000);
        }
        if (!q.held.empty()) {
            const double wait = q.held.front().departure - now;
            next = next < 0 ? wait : std::min(next, wait);
        }
    }
    return next;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "queue_link: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Link link;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--rate" || a == "--limit" || a == "--skip") && i + 1 < argc) {
            const double v = std::strtod(argv[++i], nullptr);
            if (a == "--rate") link.rate = v;
            if (a == "--skip") link.skip = v;
            if (a == "--limit") link.limit = static_cast<long>(v);
        } else {
            char* end = nullptr;
            const long num = std::strtol(a.c_str(), &end, 10);
            if (*end != '\0' || num < 0 || num > 65535) fail("not a queue number: " + a);
            link.queues[static_cast<int>(num)].num = static_cast<int>(num);
        }
    }
    if (link.rate <= 0 || link.limit <= 0 || link.queues.empty()) {
        fail("usage: queue_link --rate BYTES_PER_S --limit BYTES [--skip S] QUEUE...");
    }

    const sigset_t none = term_signals::block();

    nfq_handle* h = nfq_open();
    if (h == nullptr) fail(std::string("nfq_open: ") + std::strerror(errno));
    nfnl_rcvbufsiz(nfq_nfnlh(h), 8 << 20);
    for (auto& [num, q] : link.queues) {
        q.handle = nfq_create_queue(h, static_cast<std::uint16_t>(num), on_packet, &link);
        if (q.handle == nullptr) fail("cannot bind queue " + std::to_string(num) + ": " + std::strerror(errno));
        if (nfq_set_mode(q.handle, NFQNL_COPY_PACKET, 64) < 0) fail("nfq_set_mode failed");
        nfq_set_queue_maxlen(q.handle, 65536);
    }
    const int fd = nfq_fd(h);
    std::string names;
    for (const auto& [num, q] : link.queues) names += " " + std::to_string(num);
    std::fprintf(stderr, "queueing%s\n", names.c_str());

    alignas(8) static char buf[1 << 16];
    while (!term_signals::stopped) {
        const double wait = release(link);
        timespec ts{};
        if (wait >= 0) {
            ts.tv_sec = static_cast<time_t>(wait);
            ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ppoll(&p, 1, wait >= 0 ? &ts : nullptr, &none);
        if (n < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
        if (n <= 0) continue;
        // Everything waiting now, so the times of the queues stay close to the arrivals.
        for (;;) {
            const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) continue;  // the kernel dropped some; read on
                break;
            }
            nfq_handle_packet(h, buf, static_cast<int>(got));
        }
    }
    for (auto& [num, q] : link.queues) {
        double median = -1;
        const std::size_t count = q.sojourn_ms.size();
        if (count > 0) {
            std::nth_element(q.sojourn_ms.begin(), q.sojourn_ms.begin() + static_cast<std::ptrdiff_t>(count / 2),
                             q.sojourn_ms.end());
            median = q.sojourn_ms[count / 2];
        }
        std::fprintf(stderr, "queue %d: median %.3f ms, count %zu, media %ld, dropped %ld, passed %ld\n", num,
                     median, count, q.media, q.dropped, q.passed);
    }
    // The packets still held leave with the link.
    for (auto& [num, q] : link.queues) {
        for (const Held& held : q.held) nfq_set_verdict(q.handle, held.id, NF_ACCEPT, 0, nullptr);
        nfq_destroy_queue(q.handle);
    }
    nfq_close(h);
    return 0;
}
