#pragma once
// HTTP/1.0 and HTTP/1.1 server: one thread per connection, blocking I/O, persistent
// connections, no time limits. With a quick handler, idle connections wait for their next
// request in a few event loops (IdleWatch), which serve the requests it takes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/connection_cut.hpp"
#include "platform/http_types.hpp"
#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "platform/socket_handle.hpp"

namespace platform::http {

class IdleWatch;

// Longest request head accepted: request line, fields and the empty line.
inline constexpr std::size_t max_request_head = 1048576 + 4096;

struct Listener {
    net::socket_handle fd = net::no_socket;
    std::string addr;  // "IP:port" as asked for
    int port = 0;      // the port actually bound
};

// Opens a listening TCP socket on "IP:port"; on failure the error text
// ("listen tcp ADDR: bind: address already in use").
Result<Listener> listen_tcp(const std::string& addr);

// Accepts for ever, each connection on a thread of its own; returns the error that ended it.
// With quick, every idle connection has its next request offered to quick on an event loop's
// thread first: the server's own loops, or the one a deferred response names (Deferred::park).
// Once serving ends, connections still open go on on their threads alone.
std::string serve(const Listener& listener, Handler handler, QuickHandler quick = {});

// serve, with the idle connections watched by watch (shared: the caller may stop it).
std::string serve_watched(const Listener& listener, Handler handler, QuickHandler quick,
                          std::shared_ptr<IdleWatch> watch);

// Asked about each connection that serve_gated accepts, with the peer's address and a handle
// that can end the connection later: nullopt closes it at once; otherwise the function given
// back runs once the connection has ended.
using ConnectionGate = std::function<std::optional<std::function<void()>>(
    const SocketAddress& peer, std::shared_ptr<net::ConnectionCut> cut)>;

// serve, with every connection let in by the gate first.
std::string serve_gated(const Listener& listener, Handler handler, ConnectionGate gate);

// listen_tcp, then serve.
std::string listen_and_serve(const std::string& addr, Handler handler, QuickHandler quick = {});

// Serves the requests of one accepted connection on the calling thread, then closes it
// (unless a handler took it over). With quick, see serve(); watch, when given, is where the
// connection waits between requests.
void serve_connection(net::socket_handle fd, const std::string& remote_addr, const Handler& handler,
                      const QuickHandler* quick = nullptr, IdleWatch* watch = nullptr);

// The pause after the n-th temporary accept failure in a row (n from 1): 5 ms doubling to 1 s.
std::chrono::milliseconds accept_retry_pause(int failures_in_row);
// A pause in short text form: "5ms", "1s".
std::string format_pause(std::chrono::milliseconds pause);

// The reason phrase of a status code ("" for an unknown one).
std::string_view status_text(int code);

}  // namespace platform::http
