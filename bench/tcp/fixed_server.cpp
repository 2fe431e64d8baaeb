// The practical limit of one thread serving Modbus TCP, for the benchmark
// only: epoll over the listener and every connection, each readable
// connection read once, every whole MBAP frame in what it holds answered
// with a canned reply of the right length (transaction identifier copied,
// data whatever the buffer holds), all replies of one receive sent together. It keeps no
// register image and checks nothing else; a connection whose replies the
// socket does not take at once is closed.
//
//   tcp_fixed_server PORT
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t RX = 4096;
constexpr std::size_t TX = 64 * 1024;

struct conn_t {
    std::size_t len = 0;
    std::array<std::uint8_t, RX> rx;
};

// Reply length (MBAP header on) of a request PDU: read registers give a
// byte count and two bytes a register, writes echo address and quantity.
std::size_t reply_length(const std::uint8_t* pdu)
{
    const unsigned fc = pdu[1];
    const unsigned n = static_cast<unsigned>(pdu[4] << 8 | pdu[5]);
    if (fc == 3 || fc == 4)
        return 6 + 3 + 2 * (n > 125 ? 125 : n);
    if (fc == 1 || fc == 2)
        return 6 + 3 + ((n > 2000 ? 2000 : n) + 7) / 8;
    return 6 + 6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    int ep = epoll_create1(0);
    epoll_event lev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    std::vector<conn_t*> conns(65536, nullptr);
    static std::array<std::uint8_t, TX> tx{};
    std::array<epoll_event, 64> evs;
    for (;;) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int k = 0; k < n; ++k) {
            int fd = evs[k].data.fd;
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    conns[static_cast<std::size_t>(c)] = new conn_t;
                    epoll_event ev{EPOLLIN, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            conn_t& c = *conns[static_cast<std::size_t>(fd)];
            ssize_t got = recv(fd, c.rx.data() + c.len, RX - c.len, 0);
            if (got <= 0) {
                close(fd);
                delete conns[static_cast<std::size_t>(fd)];
                conns[static_cast<std::size_t>(fd)] = nullptr;
                continue;
            }
            c.len += static_cast<std::size_t>(got);
            std::size_t at = 0, out = 0;
            while (c.len - at >= 8) {
                const std::uint8_t* f = c.rx.data() + at;
                const std::size_t len = static_cast<std::size_t>(f[4] << 8 | f[5]);
                if (c.len - at < 6 + len)
                    break;
                const std::size_t r = reply_length(f + 6);
                if (out + r > TX)
                    break;
                std::memcpy(tx.data() + out, f, 4);
                tx[out + 4] = static_cast<std::uint8_t>((r - 6) >> 8);
                tx[out + 5] = static_cast<std::uint8_t>(r - 6);
                tx[out + 6] = f[6];
                tx[out + 7] = f[7];
                tx[out + 8] = static_cast<std::uint8_t>(r - 9);
                out += r;
                at += 6 + len;
            }
            std::memmove(c.rx.data(), c.rx.data() + at, c.len - at);
            c.len -= at;
            if (out != 0 && send(fd, tx.data(), out, MSG_NOSIGNAL) != static_cast<ssize_t>(out)) {
                close(fd);
                delete conns[static_cast<std::size_t>(fd)];
                conns[static_cast<std::size_t>(fd)] = nullptr;
            }
        }
    }
}
