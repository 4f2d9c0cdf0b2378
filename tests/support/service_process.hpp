#pragma once
// A third-party server as a child of the test: its own process group (so helpers it forks
// end with it), standard streams on /dev/null, ready once its loopback port accepts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ServiceProcess {
public:
    ServiceProcess() = default;
    // Runs argv[0] with the arguments and waits until 127.0.0.1:port accepts a connection.
    // A non-empty hosts_file is the server's own /etc/hosts, seen by no other process.
    ServiceProcess(const std::vector<std::string>& argv, std::uint16_t port,
                   const std::string& hosts_file = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same with its own readiness check, for a server that listens elsewhere (in another
    // namespace, or on UDP only).
    ServiceProcess(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                   const std::string& hosts_file = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ServiceProcess();  // SIGTERM to the group, SIGKILL if it lingers, then reaps
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// A fresh directory under /tmp for a fixture's files, readable by every user; empty on failure.
std::string make_temp_dir(const std::string& tag);

std::string read_whole_file(const std::string& path);

}  // namespace testsupport
