#pragma once
// A real nginx for tests and benchmarks: one process on a free loopback port of the test's
// network namespace, with a private prefix (configuration, logs, temp files) that is removed
// again. Its access log names, per request, the connection number, the request, the status,
// the Host, User-Agent and X-Forwarded-For values and the protocol.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class Nginx {
public:
    // Serves the files under root; server_extra is added inside the server block.
    explicit Nginx(std::string root, std::string server_extra = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool started() const { return started_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:PORT" followed by the suffix.
    std::string url(const std::string& suffix = "") const;
    // The access log's lines so far, each: CONNECTION "REQUEST" STATUS "HOST" "USER-AGENT"
    // "X-FORWARDED-FOR" PROTOCOL.
    std::vector<std::string> access_lines() const;
    std::string error_log() const;

private:
    std::string prefix_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_tcp_port();

}  // namespace testsupport
