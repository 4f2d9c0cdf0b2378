// The floor of a relay through user space on this machine: the least a relay can do for a
// large answer, with nothing of HTTP but finding the body's length. One browser connection at
// a time, one upstream connection each, blocking calls, the body in pieces of 32,768 bytes:
// "copy" receives each piece and sends it on; "splice" moves it through a pipe without
// copying it into the process. Linux only; for passthrough_bench.sh.
//   relay_floor PORT UPSTREAM_PORT copy|splice
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t piece = 32768;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Relays requests on one browser connection until either side ends.
void serve(int browser, int upstream_port, bool splice_body) {
    const int one = 1;
    ::setsockopt(browser, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in ua = loopback(upstream_port);
    if (::connect(up, reinterpret_cast<const sockaddr*>(&ua), sizeof ua) != 0) {
        ::close(up);
        return;
    }
    ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    std::string in;
    for (;;) {
        // One request head from the browser, sent on as it is.
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(browser, buffer.get(), piece, 0);
            if (n <= 0) goto done;
            in.append(buffer.get(), static_cast<std::size_t>(n));
        }
        if (!send_all(up, in.data(), end + 4)) goto done;
        in.erase(0, end + 4);
        // The answer's head (read byte by byte: no body byte is read with it), then its body.
        std::string head;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            char c;
            if (::recv(up, &c, 1, 0) != 1) goto done;
            head += c;
        }
        const char* length = ::strcasestr(head.c_str(), "\r\ncontent-length:");
        if (length == nullptr || !send_all(browser, head.data(), head.size())) goto done;
        for (long long left = std::atoll(length + 17); left > 0;) {
            const std::size_t want = left < static_cast<long long>(piece) ? static_cast<std::size_t>(left) : piece;
            if (splice_body) {
                const ssize_t got = ::splice(up, nullptr, pipe_fds[1], nullptr, want, SPLICE_F_MOVE);
                if (got <= 0) goto done;
                for (ssize_t out = got; out > 0;) {
                    const ssize_t n = ::splice(pipe_fds[0], nullptr, browser, nullptr, static_cast<std::size_t>(out), SPLICE_F_MOVE);
                    if (n <= 0) goto done;
                    out -= n;
                }
                left -= got;
            } else {
                const ssize_t got = ::recv(up, buffer.get(), want, 0);
                if (got <= 0 || !send_all(browser, buffer.get(), static_cast<std::size_t>(got))) goto done;
                left -= got;
            }
        }
    }
done:
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(up);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_floor PORT UPSTREAM_PORT copy|splice\n");
        return 2;
    }
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(std::atoi(argv[1]));
    if (::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) {
        std::perror("relay_floor: listen");
        return 1;
    }
    const bool splice_body = std::string(argv[3]) == "splice";
    for (;;) {
        const int browser = ::accept(l, nullptr, nullptr);
        if (browser < 0) continue;
        serve(browser, std::atoi(argv[2]), splice_body);
        ::close(browser);
    }
}
