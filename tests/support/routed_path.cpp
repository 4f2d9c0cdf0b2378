/*
 * Builds a three-host network out of Linux namespaces and veth links by running the ip, sysctl and
 * nft tools one after another. Two forked children do nothing but keep the router's and the peer's
 * namespaces alive, and their pids are how every later command finds those namespaces. The
 * constructor stops at the first command that fails and leaves its text in error_, so a caller
 * must look at ok() before using the path. The destructor removes the client's link and kills both
 * children, after which commands built for the router or the peer have no namespace to enter.
 */
#include "tests/support/routed_path.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/netns.hpp"

namespace testsupport {
namespace {

constexpr const char* nsenter = "/usr/bin/nsenter";

// A process that holds a new network namespace (loopback up) until it is killed; -1 on failure.
pid_t hold_namespace() {
    // The child sends one byte through this pipe once its namespace is set up, so no command
    // enters it too early.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    // The holder asks the kernel to kill it when the thread that forked it ends, so an aborted
    // test leaves no namespace behind.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        enter_private_network();
        const char ok = 1;
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // If the child exits before writing its byte, the read returns 0, because the parent has
    // already closed its own write end.
    const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!started && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return started ? pid : -1;
}

// Valid only while the holder with this pid runs.
std::string namespace_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

// Runs argv (argv[0] found on PATH) in the network namespace at ns_path (empty: the caller's),
// with input on its standard input; its exit status, or -1.
int run_in_namespace(const std::string& ns_path, const std::vector<std::string>& argv,
                     const std::string& input) {
    int in[2];
    // Close-on-exec drops the child's copy of the write end at exec; otherwise a program such as
    // "nft -f -" would never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the child changes namespace, so the test process stays in the client's. Status 126
        // means the namespace could not be entered, 127 that the program could not be run.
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

std::string nat_rules(bool sip_helper) {
    std::string rules =
        "table ip nat {\n"
        "  chain postrouting { type nat hook postrouting priority srcnat; oifname \"rt1\" masquerade; }\n"
        "}\n";
    // The helper is assigned in a chain at filter priority, which runs after conntrack has created
    // the connection's entry.
    if (sip_helper) {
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
    return rules;
}

}  // namespace

RoutedPath::RoutedPath(const RouterOptions& options) {
    // Both holders must exist before the links, since each veth's far end is placed in a namespace
    // by pid.
    router_ = hold_namespace();
    peer_ = hold_namespace();
    if (router_ < 0 || peer_ < 0) {
        error_ = "cannot make the router's and the peer's namespaces (the tests need root)";
        return;
    }
    const std::string router = std::to_string(router_);
    const std::string peer = std::to_string(peer_);
    const std::string here;
    const std::string at_router = namespace_path(router_);
    const std::string at_peer = namespace_path(peer_);
    // A std::string, so that adding it to the const char* addresses concatenates.
    const std::string s = "/24";
    // Each step runs only while the ones before it succeeded.
    const bool linked =
        step(here, {"ip", "link", "add", "cl0", "type", "veth", "peer", "name", "rt0", "netns", router}) &&
        step(here, {"ip", "addr", "add", client_ip + s, "dev", "cl0"}) &&
        step(here, {"ip", "link", "set", "cl0", "up"}) &&
        step(at_router, {"ip", "addr", "add", router_client_ip + s, "dev", "rt0"}) &&
        step(at_router, {"ip", "link", "set", "rt0", "up"}) &&
        step(at_router, {"ip", "link", "add", "rt1", "type", "veth", "peer", "name", "pe0", "netns", peer}) &&
        step(at_router, {"ip", "addr", "add", router_peer_ip + s, "dev", "rt1"}) &&
        step(at_router, {"ip", "link", "set", "rt1", "up"}) &&
        step(at_peer, {"ip", "addr", "add", peer_ip + s, "dev", "pe0"}) &&
        step(at_peer, {"ip", "link", "set", "pe0", "up"});
    if (!linked) return;
    for (const std::string& ip : options.peer_extra_ips) {
        if (!step(at_peer, {"ip", "addr", "add", ip + s, "dev", "pe0"})) return;
    }
    if (!options.nat) return;

    // The home router: the client's namespace is the user's PC; the peer knows nothing of
    // the LAN.
    if (!step(here, {"ip", "route", "add", "default", "via", router_client_ip}) ||
        !step(at_router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !step(at_router, {"nft", "-f", "-"}, options.nat_rules ? *options.nat_rules : nat_rules(options.sip_helper))) {
        return;
    }
    if (options.nat_rules && options.nat_rules->empty() &&
        !step(at_peer, {"ip", "route", "add", "192.0.2.0/24", "via", router_peer_ip})) {
        return;
    }
    if (options.udp_timeout &&
        !step(at_router, {"sysctl", "-qw",
                          "net.netfilter.nf_conntrack_udp_timeout=" + std::to_string(*options.udp_timeout)})) {
        return;
    }
    // The result needs no check here: nothing follows, and step() has already recorded a failure.
    if (options.udp_timeout_stream) {
        step(at_router, {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=" +
                                              std::to_string(*options.udp_timeout_stream)});
    }
}

// Deleting cl0 also removes its other end, rt0. The name is fixed, so a client namespace can hold
// one path at a time.
RoutedPath::~RoutedPath() {
    run_in_namespace({}, {"ip", "link", "del", "cl0"}, {});  // at once, for a path made next
    for (pid_t pid : {router_, peer_}) {
        // A holder that never started is -1, and kill(-1) would signal every process it may reach.
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Keeps the status and the whole command on failure, for example "set-up step failed (2): ip link
// set cl0 up".
bool RoutedPath::step(const std::string& ns_path, const std::vector<std::string>& argv,
                      const std::string& input) {
    const int status = run_in_namespace(ns_path, argv, input);
    if (status == 0) return true;
    error_ = "set-up step failed (" + std::to_string(status) + "):";
    for (const std::string& a : argv) error_ += " " + a;
    return false;
}

// nsenter is given by full path because ServiceProcess starts programs with execv, which does not
// search PATH. It replaces itself with the program, so the pid the caller started is the program's
// own.
std::vector<std::string> RoutedPath::in_router(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter, "--net=" + namespace_path(router_), "--"});
    return argv;
}

std::vector<std::string> RoutedPath::in_peer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter, "--net=" + namespace_path(peer_), "--"});
    return argv;
}

// Leaves error_ alone, so a failing command here does not turn ok() false.
int RoutedPath::run_in_router(const std::vector<std::string>& argv, const std::string& input) const {
    return run_in_namespace(namespace_path(router_), argv, input);
}

}  // namespace testsupport
