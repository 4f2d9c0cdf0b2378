#pragma once
// A home router between the test's own network namespace (the LAN, where the agent runs)
// and a peer namespace (the Internet, where the test peer runs): two private namespaces of
// their own, joined by veth pairs, with the kernel's NAT (masquerade) and optionally its SIP
// helper attached through nftables, and conntrack's UDP timeouts set for the router alone.
//
//   test namespace 192.0.2.10 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.7 peer
//
// Everything goes away with the object: the namespaces end with their holder processes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct NatRouterOptions {
    bool sip_helper = true;             // ct helper "sip" for udp and tcp port 5060
    std::optional<int> udp_timeout;     // net.netfilter.nf_conntrack_udp_timeout
    std::optional<int> udp_timeout_stream;
};

class NatRouter {
public:
    static constexpr const char* client_ip = "192.0.2.10";
    static constexpr const char* public_ip = "198.51.100.1";
    static constexpr const char* peer_ip = "198.51.100.7";

    // Aborts the test run when the namespaces cannot be made.
    explicit NatRouter(const NatRouterOptions& options = {});
    ~NatRouter();
    NatRouter(const NatRouter&) = delete;
    NatRouter& operator=(const NatRouter&) = delete;

    // "/proc/PID/ns/net" of the peer's namespace, for nsenter.
    std::string peer_namespace() const;
    // Runs a command in the router's namespace; its exit status.
    int in_router(const std::vector<std::string>& argv, const std::string& input = {}) const;

private:
    pid_t router_ = -1;
    pid_t peer_ = -1;
};

// Runs argv (argv[0] found on PATH) in the network namespace at ns_path (empty: the
// caller's), with input on its standard input; its exit status, or -1.
int run_in_namespace(const std::string& ns_path, const std::vector<std::string>& argv,
                     const std::string& input = {});

}  // namespace testsupport
