/*
 * Starts a server in a forked child, polls a readiness check until it passes, the child exits or
 * time runs out, and ends the server's whole process group on destruction. The port constructor
 * only supplies a loopback check to the general one. A failed start shows as started() being
 * false, not as an exception.
 */
#include "tests/support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.hpp"
#include "tests/support/private_mounts.hpp"

namespace testsupport {

// mkdtemp fills in the X's in place and creates the directory for its owner alone, hence the
// chmod.
std::string make_temp_dir(const std::string& tag) {
    std::string pattern = "/tmp/testtool-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    ::chmod(pattern.c_str(), 0777);
    return pattern;
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv, std::uint16_t port,
                               const std::string& hosts_file,
                               std::chrono::milliseconds timeout)
    : ServiceProcess(argv, [port] { return loopback_accepts(port); }, hosts_file, timeout) {}

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                               const std::string& hosts_file,
                               std::chrono::milliseconds timeout) {
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Done in the child before exec, so the test keeps its own /etc/hosts.
        if (!hosts_file.empty() && !bind_in_private_namespace(hosts_file.c_str(), "/etc/hosts")) {
            ::_exit(126);
        }
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argp[0], argp.data());
        ::_exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    if (pid_ < 0) return;
    ::setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            started_ = true;
            return;
        }
        int status = 0;
        // The server ended early and is reaped here; clearing pid_ keeps the destructor from
        // signalling a pid that may be reused. After a timeout pid_ stays set, so the destructor
        // still ends the server.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    // 100 waits of 20 ms give the server about 2 s to end after SIGTERM.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);  // helpers the server forked, if any are left
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

}  // namespace testsupport
