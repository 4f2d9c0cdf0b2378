#pragma once
// Three hosts for one test: the client (the calling process's own network namespace), a router
// and a peer, each router and peer in a network namespace of its own, joined by two veth
// links:
//
//   client 192.0.2.2 --- 192.0.2.1 router 198.51.100.1 --- 198.51.100.2 peer
//
// By default the router forwards nothing itself, so the client reaches the peer only through
// a program that runs on the router (a relay). With nat it is a home router: the client's
// default route, forwarding, the kernel's NAT (masquerade) towards the peer, optionally its
// SIP helper through nftables, and conntrack's UDP timeouts for the router alone.
// The namespaces end with the object.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RouterOptions {
    bool nat = false;
    bool sip_helper = false;              // with nat: ct helper "sip" for udp and tcp port 5060
    std::optional<int> udp_timeout;       // net.netfilter.nf_conntrack_udp_timeout
    std::optional<int> udp_timeout_stream;
    // With nat: these nftables rules in place of the plain masquerade; "" for none, a router
    // that only forwards (the peer then routes the client's network back through it).
    std::optional<std::string> nat_rules;
    // More addresses of the peer on its link (198.51.100.x), such as a STUN server's second.
    std::vector<std::string> peer_extra_ips;
};

class RoutedPath {
public:
    static constexpr const char* client_ip = "192.0.2.2";
    static constexpr const char* router_client_ip = "192.0.2.1";
    static constexpr const char* router_peer_ip = "198.51.100.1";  // with nat: the public address
    static constexpr const char* peer_ip = "198.51.100.2";

    explicit RoutedPath(const RouterOptions& options = {});  // a failure shows in ok() and error()
    ~RoutedPath();
    RoutedPath(const RoutedPath&) = delete;
    RoutedPath& operator=(const RoutedPath&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The program and its arguments, to run inside the router's or the peer's namespace
    // ("nsenter --net=... -- argv..."), for a process of its own.
    std::vector<std::string> in_router(std::vector<std::string> argv) const;
    std::vector<std::string> in_peer(std::vector<std::string> argv) const;
    // Runs argv (argv[0] found on PATH) in the router's namespace to its end, with input on
    // its standard input; its exit status, or -1.
    int run_in_router(const std::vector<std::string>& argv, const std::string& input = {}) const;

private:
    bool step(const std::string& ns_path, const std::vector<std::string>& argv,
              const std::string& input = {});

    pid_t router_ = -1;
    pid_t peer_ = -1;
    std::string error_;
};

}  // namespace testsupport
