#pragma once
// A real WebSocket echo server and client for tests and benchmarks (Boost.Beast): the
// server listens on a free loopback port and sends every text or binary message back as it
// came; the client speaks WebSocket to any address, the agent's included.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class WsEchoServer {
public:
    WsEchoServer();
    ~WsEchoServer();
    WsEchoServer(const WsEchoServer&) = delete;
    WsEchoServer& operator=(const WsEchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT".
    std::string url() const;
    // The opening handshakes received so far, each as its request line and header lines.
    std::vector<std::string> handshakes() const;

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> handshakes_;
    std::vector<int> open_fds_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

struct WsMessage {
    std::string data;
    bool binary = false;
};

class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens the connection and performs the handshake for target with the Host value host.
    // False on failure (error() tells why).
    bool connect(std::uint16_t port, const std::string& target,
                 const std::string& host = "127.0.0.1:8000");
    // The status line and headers of the handshake's answer.
    int handshake_status() const { return handshake_status_; }
    std::optional<std::string> handshake_header(const std::string& name) const;

    bool send(const std::string& data, bool binary);
    // The next message, or nullopt when the connection ended or failed.
    std::optional<WsMessage> receive();
    // The closing handshake.
    void close();
    const std::string& error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int handshake_status_ = 0;
    std::map<std::string, std::string> handshake_headers_;  // names in lower case
    std::string error_;
};

}  // namespace testsupport
