/*
 * Builds the network from two child processes, each of which does nothing but keep a namespace
 * alive, and a list of ip commands that link and address them. Commands for the router or the peer
 * go through nsenter, which finds the namespace by the holder's process id. The holders must
 * therefore outlive every command made by in_router or in_peer, and killing them in the destructor
 * takes the network down.
 */
#include "tests/support/routed_path.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/netns.hpp"

namespace testsupport {
namespace {

// Full paths, because execv does not search PATH.
constexpr const char* nsenter = "/usr/bin/nsenter";
constexpr const char* ip_command = "/usr/sbin/ip";

// A process that holds a new network namespace (loopback up) until it is killed; -1 on failure.
pid_t hold_namespace() {
    // The child writes one byte once its namespace is set up, so the caller never runs a command
    // against a namespace that is not there yet.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        enter_private_network();
        const char ok = 1;
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its write end, so a child that dies early makes read return 0 instead
    // of blocking for ever.
    char ok = 0;
    const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!started && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return started ? pid : -1;
}

std::string namespace_of(pid_t pid) { return "--net=/proc/" + std::to_string(pid) + "/ns/net"; }

// Runs the command to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A program that cannot be executed ends its child with 127, so it counts as a failure like
    // any other nonzero status.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> ip_in(pid_t pid, std::vector<std::string> args) {
    std::vector<std::string> argv{nsenter, namespace_of(pid), "--", ip_command};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

RoutedPath::RoutedPath() {
    router_ = hold_namespace();
    peer_ = hold_namespace();
    // The constructor still completes, so the destructor runs and ends a holder that did start.
    if (router_ < 0 || peer_ < 0) {
        error_ = "cannot make the router's and the peer's namespaces (the tests need root)";
        return;
    }
    const std::string router = std::to_string(router_);
    const std::string peer = std::to_string(peer_);
    // Order matters: a veth pair must exist before its ends get addresses. Creating each pair with
    // its far end already in the other namespace saves a separate move. No step adds a route
    // between the two subnets.
    const std::vector<std::vector<std::string>> steps = {
        {ip_command, "link", "add", "cl0", "type", "veth", "peer", "name", "rt0", "netns", router},
        {ip_command, "addr", "add", std::string(client_ip) + "/24", "dev", "cl0"},
        {ip_command, "link", "set", "cl0", "up"},
        ip_in(router_, {"addr", "add", std::string(router_client_ip) + "/24", "dev", "rt0"}),
        ip_in(router_, {"link", "set", "rt0", "up"}),
        ip_in(router_, {"link", "add", "rt1", "type", "veth", "peer", "name", "pe0", "netns", peer}),
        ip_in(router_, {"addr", "add", std::string(router_peer_ip) + "/24", "dev", "rt1"}),
        ip_in(router_, {"link", "set", "rt1", "up"}),
        ip_in(peer_, {"addr", "add", std::string(peer_ip) + "/24", "dev", "pe0"}),
        ip_in(peer_, {"link", "set", "pe0", "up"}),
    };
    for (const auto& step : steps) {
        if (!run(step)) {
            error_ = "set-up step failed:";
            for (const std::string& a : step) error_ += " " + a;
            return;
        }
    }
}

RoutedPath::~RoutedPath() {
    for (pid_t pid : {router_, peer_}) {
        // A holder that failed to start is -1, and kill(-1, ...) would signal every process the
        // caller may signal.
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The veth pairs go with the namespaces that hold one of their ends.
}

std::vector<std::string> RoutedPath::in_router(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter, namespace_of(router_), "--"});
    return argv;
}

std::vector<std::string> RoutedPath::in_peer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter, namespace_of(peer_), "--"});
    return argv;
}

}  // namespace testsupport
