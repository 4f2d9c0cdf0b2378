/*
 * Builds a small routed network from two extra network namespaces and runs commands inside them. A
 * forked child that only sleeps keeps each namespace alive, and other processes join it through
 * /proc/PID/ns/net, so the two holder pids are the state everything else derives from. The
 * constructor lays out the LAN link, then the router's addresses, forwarding and NAT, then the
 * peer's side, each step being an ip, sysctl or nft command whose failure aborts the run. The
 * destructor takes the LAN link away before it ends the holders.
 */
#include "tests/support/nat_router.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// A child that sits in a new network namespace until it is killed.
pid_t hold_namespace() {
    // The pipe carries one byte from child to parent, so the parent returns only after the
    // unshare. Without that wait, /proc/PID/ns/net could still name the caller's own namespace.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        // pause returns after a handled signal, hence the loop: the child must never run on into
        // the caller's code.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The write end is closed first, so read returns 0 instead of blocking when the child dies
    // without reporting. After a failed fork the read is skipped and '0' stands.
    char ok = '0';
    const bool read_ok = pid > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    // A child whose unshare failed is still pausing, so it has to be killed and reaped here.
    if (!read_ok || ok != '1') {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

void end_holder(pid_t pid) {
    // A pid of -1 must not reach kill, which would then signal every process the caller may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The path is valid only while the holder process lives.
std::string ns_of(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

void must(int status, const std::vector<std::string>& argv) {
    if (status == 0) return;
    std::string text;
    for (const std::string& a : argv) text += a + " ";
    std::fprintf(stderr, "network set-up failed (%d): %s\n", status, text.c_str());
    std::abort();
}

}  // namespace

// Exit status 126 means that the namespace could not be entered and 127 that the program could not
// be executed. -1 covers a failed pipe, fork or wait, and a child ended by a signal.
int run_in_namespace(const std::string& ns_path, const std::vector<std::string>& argv,
                     const std::string& input) {
    int in[2];
    // Both ends close on exec, but the copy that dup2 puts on standard input does not. The program
    // therefore holds no write end itself and sees end of file once the parent closes its own.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    // execvp wants writable strings, so argp points into this copy, which must stay unchanged
    // until the exec. Both are built before the fork, which leaves the child nothing to allocate.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!ns_path.empty()) {
            const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::execvp(argp[0], argp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty()) (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NatRouter::NatRouter(const NatRouterOptions& options) {
    router_ = hold_namespace();
    peer_ = hold_namespace();
    if (router_ < 0 || peer_ < 0) {
        std::fprintf(stderr, "cannot make the router's namespaces (the tests need root)\n");
        std::abort();
    }
    const std::string router = std::to_string(router_);
    const std::string peer = std::to_string(peer_);
    // An empty path keeps the command in the caller's namespace, where lan0 lives.
    auto here = [](std::vector<std::string> argv) { must(run_in_namespace({}, argv), argv); };
    auto at_router = [this](std::vector<std::string> argv, const std::string& input = {}) {
        must(in_router(argv, input), argv);
    };
    auto at_peer = [this](std::vector<std::string> argv) {
        must(run_in_namespace(peer_namespace(), argv), argv);
    };

    // The LAN: the test's namespace is the user's PC.
    here({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan", "netns", router});
    here({"ip", "addr", "add", std::string(client_ip) + "/24", "dev", "lan0"});
    here({"ip", "link", "set", "lan0", "up"});
    here({"ip", "route", "add", "default", "via", "192.0.2.1"});

    // The router, its public side and the NAT.
    at_router({"ip", "link", "add", "wan", "type", "veth", "peer", "name", "inet0", "netns", peer});
    // The interface "lan" is already here: creating lan0 placed its other end in this namespace by
    // the holder's pid.
    at_router({"ip", "addr", "add", "192.0.2.1/24", "dev", "lan"});
    at_router({"ip", "addr", "add", std::string(public_ip) + "/24", "dev", "wan"});
    for (const char* link : {"lo", "lan", "wan"}) at_router({"ip", "link", "set", link, "up"});
    at_router({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    std::string rules =
        "table ip nat {\n"
        "  chain postrouting { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade; }\n"
        "}\n";
    // The chain runs at priority filter, after connection tracking has seen the packet, because a
    // helper is attached to a tracked connection.
    if (options.sip_helper) {
        rules +=
            "table ip sip {\n"
            "  ct helper sip_udp { type \"sip\" protocol udp; }\n"
            "  ct helper sip_tcp { type \"sip\" protocol tcp; }\n"
            "  chain prerouting {\n"
            "    type filter hook prerouting priority filter;\n"
            "    udp dport 5060 ct helper set \"sip_udp\"\n"
            "    tcp dport 5060 ct helper set \"sip_tcp\"\n"
            "  }\n"
            "}\n";
    }
    at_router({"nft", "-f", "-"}, rules);
    // The timeouts follow the rules because these sysctl names exist only once connection tracking
    // is loaded, which the NAT rules bring about.
    if (options.udp_timeout) {
        at_router({"sysctl", "-qw",
                   "net.netfilter.nf_conntrack_udp_timeout=" + std::to_string(*options.udp_timeout)});
    }
    if (options.udp_timeout_stream) {
        at_router({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=" +
                                        std::to_string(*options.udp_timeout_stream)});
    }

    // The Internet side: the peer knows nothing of the LAN.
    at_peer({"ip", "addr", "add", std::string(peer_ip) + "/24", "dev", "inet0"});
    // The peer gets no route beyond its own /24, so it can answer only the router's translated
    // address.
    at_peer({"ip", "link", "set", "lo", "up"});
    at_peer({"ip", "link", "set", "inet0", "up"});
}

// Deleting lan0 removes its other end too. The kernel clears a namespace some time after its last
// process ends, so waiting for that could leave the name lan0 taken.
NatRouter::~NatRouter() {
    run_in_namespace({}, {"ip", "link", "del", "lan0"});  // at once, for a router made next
    end_holder(peer_);
    end_holder(router_);
}

std::string NatRouter::peer_namespace() const { return ns_of(peer_); }

int NatRouter::in_router(const std::vector<std::string>& argv, const std::string& input) const {
    return run_in_namespace(ns_of(router_), argv, input);
}

}  // namespace testsupport
