/*
 * Implements a WebSocket echo server with one blocking thread per connection, and a blocking
 * client, both on Boost.Beast streams. The accept thread hands each descriptor to a serving
 * thread, which records the opening handshake, answers it and echoes messages until a read or
 * write fails or the peer closes. One mutex guards the handshakes, the open descriptors and the
 * stop flag. The server's destructor shuts the sockets down to release blocked calls, then joins
 * the threads. The client has to connect before it sends or receives.
 */
#include "tests/support/ws_echo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>

#include "platform/text.hpp"
#include "tests/support/loopback.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Blocking calls give up after this long, so that a broken tunnel fails a test instead of
// hanging it.
void limit_waits(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

WsEchoServer::WsEchoServer() {
    const LoopbackListener l = listen_loopback(64);
    listen_fd_ = l.fd;
    // Without a listener no accept thread starts and port() stays 0, which is why the destructor
    // tests joinable().
    if (listen_fd_ < 0) return;
    port_ = l.port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

WsEchoServer::~WsEchoServer() {
    {
        // Flag and shutdowns share one lock with accept_loop(): a connection accepted meanwhile is
        // either in the list and shut down here, or meets the flag and is closed there.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    // Joined first, because the accept thread is what appends to threads_; after that the list can
    // be walked without the lock. Holding the lock here would deadlock, as serve() takes it before
    // it ends.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
}

std::string WsEchoServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> WsEchoServer::handshakes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handshakes_;
}

void WsEchoServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken only after accept4 returns, so a blocked accept never holds the lock.
        std::lock_guard<std::mutex> hold(lock_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // Listed before its thread starts, so serve() is certain to find the descriptor when it
        // removes it.
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void WsEchoServer::serve(int fd) {
    limit_waits(fd);
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    beast::error_code ec;
    // From here the stream owns the descriptor and closes it when it is destroyed.
    ws.next_layer().assign(tcp::v4(), fd, ec);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The request is read as plain HTTP so that its lines can be recorded; accept() then answers
    // the parsed request instead of reading one itself.
    beast::http::read(ws.next_layer(), buffer, req, ec);
    if (!ec) {
        // Beast keeps the version as one number: 11 becomes "1.1".
        std::string text = std::string(req.method_string()) + " " + std::string(req.target()) +
                           " HTTP/" + std::to_string(req.version() / 10) + "." +
                           std::to_string(req.version() % 10) + "\r\n";
        for (const auto& field : req) {
            text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            handshakes_.push_back(text);
        }
        // Zero removes Beast's limit on message size, so large messages are echoed too.
        ws.read_message_max(0);
        ws.accept(req, ec);
    }
    while (!ec) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) break;
        // Copies the message type, so text returns as text and binary as binary.
        ws.binary(!ws.got_text());
        ws.write(message.data(), ec);
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Once closed, the number may be reused for another descriptor, which the destructor would
    // then shut down if it were still listed.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    // The socket closes with ws, after the fd has left the list.
}

// Keeps Beast out of the header. ioc must stay declared before ws, which is built on it and has to
// be destroyed first.
struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    bool open = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

bool WsClient::connect(std::uint16_t port, const std::string& target, const std::string& host) {
    beast::error_code ec;
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (ec) {
        error_ = "connect: " + ec.message();
        return false;
    }
    limit_waits(impl_->ws.next_layer().native_handle());
    impl_->ws.read_message_max(0);
    websocket::response_type res;
    impl_->ws.handshake(res, host, target, ec);
    // Status and headers are stored before the error check, so a test can inspect the answer to a
    // refused upgrade. Of repeated header names the last value stays.
    handshake_status_ = static_cast<int>(res.result_int());
    for (const auto& field : res) handshake_headers_[platform::ascii_lower(field.name_string())] = field.value();
    if (ec) {
        error_ = "handshake: " + ec.message();
        return false;
    }
    impl_->open = true;
    return true;
}

std::optional<std::string> WsClient::handshake_header(const std::string& name) const {
    auto it = handshake_headers_.find(platform::ascii_lower(name));
    if (it == handshake_headers_.end()) return std::nullopt;
    return it->second;
}

bool WsClient::send(const std::string& data, bool binary) {
    beast::error_code ec;
    impl_->ws.binary(binary);
    impl_->ws.write(asio::buffer(data), ec);
    if (ec) error_ = "write: " + ec.message();
    return !ec;
}

// A normal close by the other side also ends in nullopt, with the reason in error().
std::optional<WsMessage> WsClient::receive() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    impl_->ws.read(buffer, ec);
    if (ec) {
        error_ = "read: " + ec.message();
        return std::nullopt;
    }
    return WsMessage{beast::buffers_to_string(buffer.data()), !impl_->ws.got_text()};
}

void WsClient::close() {
    if (!impl_->open) return;
    // Cleared first, so a second call does nothing; an error in the closing handshake is ignored.
    impl_->open = false;
    beast::error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace testsupport
