#pragma once
// A real nginx for tests and benchmarks: one process on a free loopback port of the test's
// network namespace, with a private prefix (configuration, logs, temp files) that is removed
// again. Its access log names, per request, the connection number, the request, the status,
// the Host, User-Agent and X-Forwarded-For values, the protocol, the TLS server name and the
// Accept-Encoding value. With a certificate it speaks TLS and HTTP/2 (ALPN) on its port.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/service_process.hpp"

namespace testsupport {

struct NginxOptions {
    std::string root;          // the files served
    std::string server_extra;  // added inside the server block
    std::string http_extra;    // added inside the http block
    std::string cert;          // both set: "listen ... ssl http2" with this certificate and key
    std::string key;
};

// One access log line, parsed; "-" stands for an empty value, as nginx writes it.
struct AccessEntry {
    std::string connection;  // nginx's connection serial number
    std::string request;     // "GET /path HTTP/2.0"
    int status = 0;
    std::string host;
    std::string user_agent;
    std::string forwarded_for;
    std::string protocol;     // "HTTP/1.1", "HTTP/2.0"
    std::string server_name;  // the TLS server name (SNI)
    std::string accept_encoding;
};

class Nginx {
public:
    // Serves the files under root; server_extra is added inside the server block.
    explicit Nginx(std::string root, std::string server_extra = {});
    explicit Nginx(const NginxOptions& options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool started() const { return process_ && process_->started(); }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" (https with TLS; another host name if given) and the suffix.
    std::string url(const std::string& suffix = "", const std::string& host = "127.0.0.1") const;
    // The access log's lines so far, each: CONNECTION "REQUEST" STATUS "HOST" "USER-AGENT"
    // "X-FORWARDED-FOR" PROTOCOL "SERVER-NAME" "ACCEPT-ENCODING".
    std::vector<std::string> access_lines() const;
    // The same once it holds at least count lines, or after 5 s: nginx logs a request only
    // after its response has gone out.
    std::vector<std::string> access_lines(std::size_t count) const;
    std::vector<AccessEntry> access_entries() const;
    // The entries once the log holds at least n lines, or after 5 s (as access_lines(count)).
    std::vector<AccessEntry> access_entries(std::size_t n) const;
    std::string error_log() const;

private:
    std::string prefix_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
    bool tls_ = false;
};

// Parses one access log line; nullopt when it does not have the fields above.
std::optional<AccessEntry> parse_access_line(const std::string& line);

}  // namespace testsupport
