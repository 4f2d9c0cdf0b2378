#pragma once
// Three hosts for one test: the client (the calling process's own network namespace), a router
// and a peer, each router and peer in a network namespace of its own, joined by two veth
// links:
//
//   client 192.0.2.2 --- 192.0.2.1 router 198.51.100.1 --- 198.51.100.2 peer
//
// The router forwards nothing itself, so the client reaches the peer only through a program
// that runs on the router (a relay). The namespaces end with the object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class RoutedPath {
public:
    static constexpr const char* client_ip = "192.0.2.2";
    static constexpr const char* router_client_ip = "192.0.2.1";
    static constexpr const char* router_peer_ip = "198.51.100.1";
    static constexpr const char* peer_ip = "198.51.100.2";

    RoutedPath();  // a failure shows in ok() and error()
    ~RoutedPath();
    RoutedPath(const RoutedPath&) = delete;
    RoutedPath& operator=(const RoutedPath&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The program and its arguments, to run inside the router's or the peer's namespace
    // ("nsenter --net=... -- argv..."): the binary is argv_in_*()[0].
    std::vector<std::string> in_router(std::vector<std::string> argv) const;
    std::vector<std::string> in_peer(std::vector<std::string> argv) const;

private:
    pid_t router_ = -1;
    pid_t peer_ = -1;
    std::string error_;
};

}  // namespace testsupport
