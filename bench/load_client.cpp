// The agent's load generator against a test peer, for load_bench.sh: opens a media session
// (an open exchange, then a media packet every 20 ms so that it runs), loads for the given
// seconds and prints one line: "up_mbps down_mbps seconds cpu_s" (cpu_s: this process's user
// and system time).
//   load_client PEER_IP MEDIA_PORT LOAD_PORT up|down|both STREAMS SECONDS
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/udp_socket.hpp"
#include "testtool/media/media_load.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
using namespace std::chrono_literals;

// Covers every thread of the process, so the media stream's time is counted along with the load's.
// Whole seconds and microseconds are summed apart: 1 s + 600,000 us user and 0 s + 700,000 us
// system give 1 + 1.3 = 2.3.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PEER_IP MEDIA_PORT LOAD_PORT up|down|both STREAMS SECONDS\n", argv[0]);
        return 2;
    }
    const std::string ip = argv[1];
    auto dialed = platform::udp::dial(ip + ":" + argv[2]);
    if (!dialed) {
        std::fprintf(stderr, "%s\n", dialed.error().c_str());
        return 1;
    }
    platform::udp::Socket media = std::move(*dialed);
    // The open is sent once and not repeated, so a packet lost either way ends the run with the
    // message below.
    media.set_deadline(std::chrono::steady_clock::now() + 2s);
    (void)media.send(rtcp::encode(rtcp::Open{.ssrc = 7, .nonce = 1}, rtcp::agent_cname));
    char buffer[1500];
    const auto got = media.receive(buffer, sizeof buffer);
    const auto reply = got.error ? std::nullopt : rtcp::decode({buffer, got.count});
    if (!reply || !std::holds_alternative<rtcp::Open>(*reply)) {
        std::fprintf(stderr, "no open reply from the test peer\n");
        return 1;
    }
    // The same cookie goes into each media packet and into the load plan, so the exchange has to
    // come before both.
    const rtp::Cookie cookie = std::get<rtcp::Open>(*reply).cookie;
    // The socket now serves the media stream, so the short deadline of the open exchange is moved
    // an hour out.
    media.set_deadline(std::chrono::steady_clock::now() + 3600s);
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        // The counter is wider than the RTP sequence field: at packet 65,536 the RTP sequence is 0
        // again while agent_seq goes on counting.
        for (std::uint32_t seq = 0; !stop; ++seq) {
            rtp::Probe p;
            // 160 timestamp units per 20 ms packet make a clock of 8,000 a second.
            p.rtp = {.marker = seq == 0, .sequence = static_cast<std::uint16_t>(seq), .timestamp = 160 * seq, .ssrc = 7};
            p.cookie = cookie;
            p.agent_seq = seq;
            (void)media.send(rtp::encode(p, 172));
            std::this_thread::sleep_for(20ms);
        }
    });
    // Leaves time for about five media packets before the load starts.
    std::this_thread::sleep_for(100ms);

    testtool::media::LoadPlan plan;
    plan.peer = {*platform::parse_ip(ip), static_cast<std::uint16_t>(std::stoi(argv[3]))};
    plan.cookie = cookie;
    plan.direction = *testtool::media::parse_load_direction(argv[4]);
    plan.streams = std::stoi(argv[5]);
    testtool::media::MediaLoad load;
    const double cpu_before = cpu_seconds();
    if (!load.start(plan)) {
        std::fprintf(stderr, "%s\n", load.figures().error.value_or("no load").c_str());
        // The thread must be joined on this path too: destroying a joinable std::thread terminates
        // the process.
        stop = true;
        stream.join();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[6])));
    load.stop();
    // Read after the load has stopped, so its shutdown is counted, while the media thread still
    // runs.
    const double cpu = cpu_seconds() - cpu_before;
    stop = true;
    stream.join();
    const testtool::media::LoadFigures f = load.figures();
    // A direction without a figure prints as 0.0, which keeps the line at four columns.
    std::printf("%.1f %.1f %.2f %.2f\n", f.up_mbps.value_or(0), f.down_mbps.value_or(0), f.seconds, cpu);
    return 0;
}
