#pragma once
// Real proxies for tests, each on a free loopback port of the test's network namespace with
// a private directory for its configuration and log, removed again at the end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/service_process.hpp"

namespace testsupport {

// hosts: lines ("ADDRESS NAME...") that the proxy alone sees in its /etc/hosts, so that a
// name it can reach proves that the proxy, not its client, resolved it.

// tinyproxy as an HTTP proxy: CONNECT to any port, absolute-form requests, no Via header,
// clients from 127.0.0.1 only, optionally Basic authentication (user not empty).
struct TinyproxyOptions {
    std::string user;
    std::string password;
    std::vector<std::string> hosts;
};

class Tinyproxy {
public:
    explicit Tinyproxy(const TinyproxyOptions& options = {});
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool started() const { return process_ && process_->started(); }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT".
    std::string address() const;
    std::string log() const;
    // The request lines the proxy received, in order: "CONNECT host:port HTTP/1.1" for a
    // tunnel, "GET http://host:port/path HTTP/1.1" for an absolute-form request.
    std::vector<std::string> requests() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

// Dante as a SOCKS5 server without authentication; it resolves the names it is given itself.
class Dante {
public:
    explicit Dante(const std::vector<std::string>& hosts = {});
    ~Dante();
    Dante(const Dante&) = delete;
    Dante& operator=(const Dante&) = delete;

    bool started() const { return process_ && process_->started(); }
    std::uint16_t port() const { return port_; }
    std::string address() const;
    std::string log() const;
    // Destinations of the connections it opened, each "ADDRESS.PORT" as Dante writes them.
    std::vector<std::string> connections() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

}  // namespace testsupport
