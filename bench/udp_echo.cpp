// The floor of a UDP reflector with the test peer's batching, beside it in `media_bench peer`:
// one socket, the same options (destination address and a receive stamp per datagram, a 4 MiB
// receive buffer), poll, then up to 64 datagrams a wake-up read by recvmsg and each sent back
// unchanged by sendmsg from the address it went to. Nothing else: no parsing, no session, no
// limit. Usage: udp_echo PORT (binds 127.0.0.1:PORT, runs until killed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: udp_echo PORT\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("udp_echo: bind");
        return 1;
    }
    static char buffer[65536];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 500) <= 0) continue;
        for (int n = 0; n < 64; ++n) {
            sockaddr_storage source{};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(timespec))] = {};
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_name = &source;
            msg.msg_namelen = sizeof source;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (got < 0) break;
            in_pktinfo back{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    back.ipi_spec_dst = info.ipi_addr;
                }
            }
            iovec data{buffer, static_cast<std::size_t>(got)};
            alignas(cmsghdr) char send_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr send{};
            send.msg_name = &source;
            send.msg_namelen = msg.msg_namelen;
            send.msg_iov = &data;
            send.msg_iovlen = 1;
            send.msg_control = send_control;
            send.msg_controllen = sizeof send_control;
            cmsghdr* s = CMSG_FIRSTHDR(&send);
            s->cmsg_level = IPPROTO_IP;
            s->cmsg_type = IP_PKTINFO;
            s->cmsg_len = CMSG_LEN(sizeof back);
            std::memcpy(CMSG_DATA(s), &back, sizeof back);
            ::sendmsg(fd, &send, MSG_DONTWAIT);
        }
    }
}
