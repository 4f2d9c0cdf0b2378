/*
 * Listens on an IPv4 address, accepts connections and hands each admitted one to a thread that
 * runs serve_connection. listen_tcp produces the Listener, and serve, serve_watched and
 * serve_gated pass it to serve_loop, differing in whether they supply a quick handler, an idle
 * watch or an admission gate. The loop rides out temporary accept failures with growing pauses and
 * returns an error text on any other. The handlers and the watch are held through shared pointers,
 * because connection threads use them alongside the loop.
 */
#include "platform/http_server.hpp"

#include <cerrno>
#include <system_error>
#include <cstring>
#include <thread>

#include "platform/connection_threads.hpp"
#include "platform/idle_watch.hpp"
#include "platform/log.hpp"
#include "platform/socket_api.hpp"
#include "platform/sys_error.hpp"
#include "platform/usable_cores.hpp"

namespace platform::http {
namespace {

bool split_ipv4(const std::string& addr, sockaddr_in& out) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    std::string host = addr.substr(0, colon);
    if (host.empty()) host = "0.0.0.0";
    if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
    int port = std::stoi(addr.substr(colon + 1));
    if (port < 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

std::string address_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Accept failures that pass: too many descriptors, no memory, a connection gone early.
bool temporary_accept_error(int err) {
    switch (err) {
#ifdef _WIN32
        case WSAEMFILE: case WSAENOBUFS: case WSAEWOULDBLOCK: case WSAECONNABORTED:
        case WSAECONNRESET: case WSAEINTR: case WSAETIMEDOUT: case WSAENETDOWN:
#else
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN:
        case ECONNABORTED: case ECONNRESET: case EINTR: case ETIMEDOUT: case EPROTO:
        // Linux reports EPERM from accept when firewall rules forbid the connection, which says
        // nothing about the listener itself.
        case EPERM:
#endif
            return true;
        default:
            return false;
    }
}

#ifdef _WIN32
// Windows: the port is ours alone, so no second agent can bind it beside this one.
constexpr int exclusive_option = SO_EXCLUSIVEADDRUSE;
constexpr const char* accept_call = "accept";
#else
// POSIX: a restarted agent may bind while old connections of the last one linger.
constexpr int exclusive_option = SO_REUSEADDR;
constexpr const char* accept_call = "accept4";
#endif

// Keeps the accepted socket from being inherited by child processes, which could otherwise hold
// the connection open after this process closes it. accept4 does this in the same call; Windows
// needs a second one. A failure is reported as net::no_socket on both, with the cause left in
// net::last_error().
net::socket_handle accept_connection(net::socket_handle listener, sockaddr_in& peer) {
    net::socklen len = sizeof peer;
#ifdef _WIN32
    const SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) return net::no_socket;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<net::socket_handle>(s);
#else
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
#endif
}

}  // namespace

// On success the caller owns the listening socket in the Listener; each failure after it is opened
// closes it first.
Result<Listener> listen_tcp(const std::string& addr) {
    const std::string prefix = "listen tcp " + addr + ": ";
    sockaddr_in sa{};
    try {
        if (!split_ipv4(addr, sa)) return fail(prefix + "invalid address");
    } catch (const std::exception&) {
        return fail(prefix + "invalid port");
    }
    const net::socket_handle fd = net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == net::no_socket) return fail(prefix + "socket: " + net::error_text(net::last_error()));
    // The option has to be set before bind, where the system looks at it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, exclusive_option, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Read before the socket is closed, since closing may overwrite the last error.
        int err = net::last_error();
        net::close_socket(fd);
        return fail(prefix + "bind: " + net::error_text(err));
    }
    if (::listen(fd, 4096) != 0) {
        int err = net::last_error();
        net::close_socket(fd);
        return fail(prefix + "listen: " + net::error_text(err));
    }
    // Port 0 lets the system choose a port, so the real one is read back from the socket.
    sockaddr_in bound{};
    net::socklen len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return Listener{fd, addr, ntohs(bound.sin_port)};
}

// Doubles from 5 ms: the first failure waits 5 ms, the second 10, the eighth 640, and from the
// ninth on 1280 is cut to 1000. The loop stops once the limit is reached, so a long run of
// failures cannot overflow the value.
std::chrono::milliseconds accept_retry_pause(int failures_in_row) {
    std::chrono::milliseconds pause(5);
    for (int i = 1; i < failures_in_row && pause < std::chrono::milliseconds(1000); ++i) pause *= 2;
    return std::min(pause, std::chrono::milliseconds(1000));
}

std::string format_pause(std::chrono::milliseconds pause) {
    auto ms = pause.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms >= 1000) {
        // Adding 1000 and dropping the first digit keeps leading zeros: 1050 ms gives "1." and
        // "050", then "1.05s" once the last zero is trimmed. Whole seconds returned above, so a
        // nonzero digit stops the trimming before the point.
        std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
        while (s.back() == '0') s.pop_back();
        return s + "s";
    }
    return std::to_string(ms) + "ms";
}

namespace {

std::string serve_loop(const Listener& listener, Handler handler, QuickHandler quick,
                       const ConnectionGate& gate, std::shared_ptr<IdleWatch> watch) {
    // One copy of each handler serves all connections, so both must bear being called from several
    // threads at once.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto shared_quick = std::make_shared<const QuickHandler>(std::move(quick));
    // Held by every connection's thread too: it outlives this loop while they run.
    if (!*shared_quick) watch = nullptr;
    // Stops the watch however the loop is left, including one that the caller of serve_watched
    // passed in. It refers to the variable above, which is already null when there is no quick
    // handler.
    struct StopWatch {
        std::shared_ptr<IdleWatch>& watch;
        ~StopWatch() {
            if (watch) watch->stop();
        }
    } stop_watch{watch};
    ConnectionThreads threads;
    int failures = 0;
    for (;;) {
        sockaddr_in peer{};
        const net::socket_handle fd = accept_connection(listener.fd, peer);
        if (fd == net::no_socket) {
            int err = net::last_error();
            std::string text = "accept tcp " + listener.addr + ": " + accept_call + ": " +
                               net::error_text(err);
            // Any other error would come back on each retry, so it ends the loop and its text
            // becomes the result.
            if (!temporary_accept_error(err)) return text;
            ++failures;
            auto pause = accept_retry_pause(failures);
            log::line("http: Accept error: " + text + "; retrying in " + format_pause(pause));
            std::this_thread::sleep_for(pause);
            continue;
        }
        // A successful accept starts the pauses again from 5 ms.
        failures = 0;
        // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
        // acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
        std::string remote = address_text(peer);
        std::function<void()> release;
        if (gate) {
            // The zero address only sets up the IPv4 form; its four bytes are then overwritten
            // with the peer's, which stay in network order while the port is converted to host
            // order.
            SocketAddress from{IpAddress::v4_of(0, 0, 0, 0), ntohs(peer.sin_port)};
            std::memcpy(from.ip.bytes.data(), &peer.sin_addr, 4);
            // The gate decides before any thread is started. No value means refused, and the
            // socket is closed here; otherwise the returned function, if not empty, is called once
            // the connection is over.
            std::optional<std::function<void()>> admitted = gate(from, std::make_shared<net::ConnectionCut>(fd));
            if (!admitted) {
                net::close_socket(fd);
                continue;
            }
            release = std::move(*admitted);
        }
        try {
            // Everything is captured by value because the loop's variables are gone by the next
            // turn while the thread still runs. An empty quick handler is passed as a null
            // pointer, which the session tests before using the quick path.
            threads.start([fd, remote, shared, shared_quick, watch, release] {
                serve_connection(fd, remote, *shared, *shared_quick ? shared_quick.get() : nullptr,
                                 watch.get());
                if (release) release();
            });
        } catch (const std::system_error& e) {
            log::line("http: serving " + remote + ": cannot start a thread: " +
                      sys_error_text(e.code().value()));
            // No thread took over the socket, so it is closed and the admission given back here.
            // The loop goes on accepting.
            net::close_socket(fd);
            if (release) release();
        }
    }
}

}  // namespace

std::string serve(const Listener& listener, Handler handler, QuickHandler quick) {
    std::shared_ptr<IdleWatch> watch;
    // Without a quick handler no watch is created, as serve_loop would drop it anyway.
    if (quick) {
        const unsigned cores = usable_cores();
        watch = std::make_shared<IdleWatch>(IdleWatch::loops_for(cores), IdleWatch::most_loops_for(cores));
    }
    return serve_loop(listener, std::move(handler), std::move(quick), {}, std::move(watch));
}

std::string serve_watched(const Listener& listener, Handler handler, QuickHandler quick,
                          std::shared_ptr<IdleWatch> watch) {
    return serve_loop(listener, std::move(handler), std::move(quick), {}, std::move(watch));
}

// With neither a quick handler nor a watch, each connection stays on its own thread and each
// request goes to the handler.
std::string serve_gated(const Listener& listener, Handler handler, ConnectionGate gate) {
    return serve_loop(listener, std::move(handler), {}, gate, nullptr);
}

// Blocks while serving and returns only on failure, with the text from listen_tcp or from the
// accept loop.
std::string listen_and_serve(const std::string& addr, Handler handler, QuickHandler quick) {
    Result<Listener> listened = listen_tcp(addr);
    if (!listened) return listened.error();
    return serve(*listened, std::move(handler), std::move(quick));
}

// An unlisted code gives an empty text. The views point at string literals, so they stay valid for
// the whole run.
std::string_view status_text(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace platform::http
