// Times the two probes end to end through the agent's HTTP service against a local fake peer
// that answers at once, beside plain UDP round trips to the same peer. Runs in a private
// network namespace of its own (needs root), so 127.0.0.1:8000 and the peer's ports are free.
//
//   probe_bench [iterations]     (default 200 for /algTest, a quarter of it for /portTest)
//
// The plain round trips run in a child process of their own, as the agent does, so that
// both sides pay the same cross-process wake-ups.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Stats {
    double median_us = 0;
    double p90_us = 0;
};

Stats summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

template <typename F>
std::vector<double> time_each(int iterations, F&& run) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        const auto begin = Clock::now();
        if (!run()) {
            std::fprintf(stderr, "probe_bench: a run failed\n");
            std::exit(1);
        }
        samples.push_back(Micros(Clock::now() - begin).count());
    }
    return samples;
}

// Child mode: "--plain alg|port N" times N plain exchanges and prints one sample a line.
int plain_client(const std::string& kind, int iterations) {
    const std::vector<std::uint16_t> ports = testsupport::probe_ports();
    const std::string invite_sized(780, 'x');  // answered in base64, like the INVITE
    const auto samples = time_each(iterations, [&] {
        if (kind == "alg") {
            return testsupport::udp_round_trip("127.0.0.1", 5060, invite_sized).has_value();
        }
        for (std::uint16_t port : ports) {
            const std::string payload = "test payload, port " + std::to_string(port);
            if (testsupport::udp_round_trip("127.0.0.1", port, payload) != payload) return false;
        }
        return true;
    });
    for (double s : samples) std::printf("%.3f\n", s);
    return 0;
}

std::vector<double> plain_in_child(const char* self, const char* kind, int iterations) {
    const std::string command =
        std::string("'") + self + "' --plain " + kind + " " + std::to_string(iterations);
    FILE* child = ::popen(command.c_str(), "r");
    std::vector<double> samples;
    double value = 0;
    while (child != nullptr && std::fscanf(child, "%lf", &value) == 1) samples.push_back(value);
    if (child == nullptr || ::pclose(child) != 0 || samples.empty()) {
        std::fprintf(stderr, "probe_bench: the plain client failed\n");
        std::exit(1);
    }
    return samples;
}

bool probe(const char* path, const char* must_contain) {
    const auto r = testsupport::http_exchange(testsupport::get_request(path), std::chrono::seconds(30));
    return r && r->status == 200 && r->body.find(must_contain) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--plain") {
        return plain_client(argv[2], std::atoi(argv[3]));
    }
    const int iterations = argc > 1 ? std::max(4, std::atoi(argv[1])) : 200;
    testsupport::enter_private_network();

    std::vector<std::uint16_t> ports = testsupport::probe_ports();
    testsupport::UdpPeer alg_peer("127.0.0.1", {5060}, testsupport::udp_scripts::base64_of_datagram());
    testsupport::UdpPeer echo_peer("127.0.0.1", ports, testsupport::udp_scripts::echo());

    testsupport::AgentProcess agent({"-udpTestHost", "127.0.0.1"}, {}, {}, TESTTOOL_BINARY);
    if (!agent.wait_listening()) {
        std::fprintf(stderr, "probe_bench: the agent did not start\n");
        return 1;
    }

    const auto alg_rtt = plain_in_child(argv[0], "alg", iterations);
    const auto alg = time_each(iterations, [] { return probe("/algTest", "\"ReceivedRaw\":\"SU5WSVRF"); });

    const int port_iterations = std::max(2, iterations / 4);
    const auto port_rtt = plain_in_child(argv[0], "port", port_iterations);
    const auto port = time_each(port_iterations, [] { return probe("/portTest", "\"Success\":true"); });

    const Stats a = summarize(alg);
    const Stats ar = summarize(alg_rtt);
    const Stats p = summarize(port);
    const Stats pr = summarize(port_rtt);
    std::printf("%-44s %10s %10s %6s\n", "measure", "median us", "p90 us", "runs");
    std::printf("%-44s %10.1f %10.1f %6d\n", "plain UDP round trip, INVITE-sized, base64", ar.median_us, ar.p90_us, iterations);
    std::printf("%-44s %10.1f %10.1f %6d\n", "GET /algTest (HTTP + probe)", a.median_us, a.p90_us, iterations);
    std::printf("%-44s %10.1f %10.1f %6d\n", "51 plain UDP round trips (15000..20000)", pr.median_us, pr.p90_us, port_iterations);
    std::printf("%-44s %10.1f %10.1f %6d\n", "GET /portTest, all 51 ports echoed", p.median_us, p.p90_us, port_iterations);
    const double target = 2 * ar.median_us + 1000;
    std::printf("\n/algTest target: median below 2 x round trip + 1 ms = %.1f us: %s\n", target,
                a.median_us < target ? "met" : "NOT met");
    std::printf("/portTest median over 51 round trips: %.2f x\n", p.median_us / pr.median_us);
    return 0;
}
