/*
 * Puts one set of socket calls over Winsock and POSIX, so that callers need no platform branches.
 * Calls that fail report it by -1, false or no_socket, and the reason is then read with last_error
 * and sorted by interrupted and would_block. send_some and recv_some follow the socket's own
 * blocking mode, while send_now and recv_now do not wait. Sends may take less than was offered,
 * and the caller has to offer the rest again.
 */
#include "platform/socket_api.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.hpp"
#endif

namespace platform::net {

#ifdef _WIN32

// Read it right after the failed call, since a later socket call may replace the value.
int last_error() { return ::WSAGetLastError(); }
bool interrupted(int err) { return err == WSAEINTR; }
bool would_block(int err) { return err == WSAEWOULDBLOCK; }

std::string error_text(int err) {
    char* text = nullptr;
    // The system allocates the text, so it must be released with LocalFree. Inserts are ignored
    // because no arguments are passed for placeholders such as "%1".
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) ::LocalFree(text);
    // System messages end in a period and a line break, which would break up a log line built
    // around them.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                            out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) return "winapi error #" + std::to_string(err);
    return out;
}

socket_handle open_socket(int family, int type, int protocol) {
    // The socket is not inheritable, so a child process cannot keep the connection open after it
    // is closed here.
    const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT |
                                                                          WSA_FLAG_OVERLAPPED);
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(s);
}

void close_socket(socket_handle s) { ::closesocket(s); }

bool set_nonblocking(socket_handle s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

std::ptrdiff_t send_some(socket_handle s, const char* data, std::size_t size) {
    // Winsock takes the length as an int, so one call handles at most 1 GiB and the result may be
    // short.
    const int n = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
    const int w = ::send(s, data, n, 0);
    return w == SOCKET_ERROR ? -1 : w;
}

std::ptrdiff_t recv_some(socket_handle s, char* data, std::size_t size) {
    const int n = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
    const int r = ::recv(s, data, n, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// No per-call flag here either: a receive only once the socket has something to give.
std::ptrdiff_t recv_now(socket_handle s, char* data, std::size_t size) {
    short revents = 0;
    const int ready = poll_one(s, POLLRDNORM, revents, 0);
    if (ready < 0) return -1;
    // Sets the error that a non-blocking receive would leave, so callers can test
    // would_block(last_error()) on both platforms.
    if (ready == 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return recv_some(s, data, size);
}

// Windows has no per-call flag for this: the socket is non-blocking for the length of the
// call, so a blocking call that another thread starts meanwhile may fail with would_block.
std::ptrdiff_t send_now(socket_handle s, const std::string_view* pieces, std::size_t count) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return -1;
    std::ptrdiff_t total = 0;
    bool failed = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view piece = pieces[i];
        while (!piece.empty()) {
            const int n = static_cast<int>(piece.size() > 0x40000000 ? 0x40000000 : piece.size());
            const int w = ::send(s, piece.data(), n, 0);
            if (w == SOCKET_ERROR) {
                // A full send buffer is not a failure: the bytes taken so far are returned,
                // possibly 0.
                failed = !would_block(::WSAGetLastError());
                break;
            }
            total += w;
            piece.remove_prefix(static_cast<std::size_t>(w));
        }
        // Stops at the first piece not fully taken, because sending the next one would leave a gap
        // in the stream.
        if (!piece.empty()) break;
    }
    // The socket is in blocking mode afterwards, whichever mode it had before.
    u_long off = 0;
    ::ioctlsocket(s, FIONBIO, &off);
    return failed ? -1 : total;
}

// Returns a positive number when the socket is ready, 0 when the time runs out and a negative one
// on failure. A negative timeout waits without limit.
int poll_one(socket_handle s, short events, short& revents, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int r = ::WSAPoll(&p, 1, timeout_ms);
    revents = p.revents;
    return r;
}


void shutdown_write(socket_handle s) { ::shutdown(s, SD_SEND); }

bool peer_closed(socket_handle s, int timeout_ms) {
    short revents = 0;
    if (poll_one(s, POLLRDNORM, revents, timeout_ms) <= 0) return false;
    if ((revents & (POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    // Peeking leaves the byte in place for the next real receive. A result of 0 means the peer has
    // closed its sending side.
    const int r = ::recv(s, &byte, 1, MSG_PEEK);
    if (r == 0 || (r < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) return true;
    // Unread data: Windows has no signal for a half-closed peer alone, so wait out the time.
    if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
    return false;
}

#else

int last_error() { return errno; }
bool interrupted(int err) { return err == EINTR; }
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
std::string error_text(int err) { return sys_error_text(err); }

socket_handle open_socket(int family, int type, int protocol) {
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could pass the descriptor on.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? no_socket : fd;
}

void close_socket(socket_handle s) { ::close(s); }

bool set_nonblocking(socket_handle s) {
    // The current flags are read first so that the others survive the change.
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::ptrdiff_t send_some(socket_handle s, const char* data, std::size_t size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // signal.
    return ::send(s, data, size, MSG_NOSIGNAL);
}

// Gathers up to eight non-empty pieces into one system call; any beyond that are left for the
// caller, who sees it from the count. For pieces of 5 and 10 bytes, a result of 7 means the first
// and 2 bytes of the second were taken.
std::ptrdiff_t send_now(socket_handle s, const std::string_view* pieces, std::size_t count) {
    constexpr std::size_t max_pieces = 8;
    iovec iov[max_pieces];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < max_pieces; ++i) {
        if (pieces[i].empty()) continue;
        // iovec has no const pointer, though sendmsg only reads the data.
        iov[n].iov_base = const_cast<char*>(pieces[i].data());
        iov[n].iov_len = pieces[i].size();
        ++n;
    }
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
        const ssize_t w = ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        // 0 means nothing could be taken right now. recv_now reports that case as -1 instead,
        // because there 0 means the stream has ended.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

std::ptrdiff_t recv_some(socket_handle s, char* data, std::size_t size) {
    return ::recv(s, data, size, 0);
}

std::ptrdiff_t recv_now(socket_handle s, char* data, std::size_t size) {
    for (;;) {
        const ssize_t r = ::recv(s, data, size, MSG_DONTWAIT);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int poll_one(socket_handle s, short events, short& revents, int timeout_ms) {
    pollfd p{s, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    revents = p.revents;
    return r;
}


// Ends only the sending direction; data from the peer can still be received.
void shutdown_write(socket_handle s) { ::shutdown(s, SHUT_WR); }

bool peer_closed(socket_handle s, int timeout_ms) {
    short revents = 0;
    // POLLRDHUP reports a peer that has closed its sending side even while unread data waits, so
    // nothing has to be peeked at. poll reports hang-ups and errors without being asked.
    if (poll_one(s, POLLRDHUP, revents, timeout_ms) <= 0) return false;
    return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

#endif

}  // namespace platform::net
