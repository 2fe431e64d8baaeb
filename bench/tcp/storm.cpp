// Many masters connecting at once: N sockets connect without waiting for
// one another, each sends one read of 10 holding registers as soon as it
// is connected. Prints how long it took until every one had its reply,
// and the median.
//
//   tcp_storm HOST PORT MASTERS
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// One thread drives every connection through one epoll instance. Each event carries the index of
// its master in m, so the loop finds the state without a lookup by descriptor.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT MASTERS\n", argv[0]);
        return 2;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &ai) != 0 || ai == nullptr)
        return 1;
    const int n = std::atoi(argv[3]);
    using clk = std::chrono::steady_clock;
    int ep = epoll_create1(0);
    struct master {
        int fd;
        bool sent = false;
        std::size_t got = 0;
        // Negative until the whole reply is in, so a master is counted off once.
        double ms = -1;
    };
    std::vector<master> m(static_cast<std::size_t>(n));
    // Taken before the first socket exists: every master's time runs from this common start, not
    // from its own connect.
    const auto t0 = clk::now();
    for (int i = 0; i < n; ++i) {
        master& x = m[static_cast<std::size_t>(i)];
        x.fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(x.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The socket is non-blocking, so this starts the connection without waiting for it;
        // EPOLLOUT later tells that it can send.
        connect(x.fd, ai->ai_addr, ai->ai_addrlen);
        epoll_event ev{EPOLLOUT | EPOLLIN, {.u64 = static_cast<std::uint64_t>(i)}};
        epoll_ctl(ep, EPOLL_CTL_ADD, x.fd, &ev);
    }
    const std::uint8_t req[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
    // 6 header bytes up to the length field, 3 for unit, function and byte count, 10 registers of
    // 2 bytes: 29.
    constexpr std::size_t REPLY = 6 + 3 + 20;
    int left = n;
    std::vector<epoll_event> evs(64);
    while (left > 0) {
        // The 5 s bound the silence between events, as each wait starts them anew.
        int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5000);
        if (k <= 0) {
            std::fprintf(stderr, "%d masters not served after 5 s\n", left);
            return 1;
        }
        for (int e = 0; e < k; ++e) {
            master& x = m[evs[static_cast<std::size_t>(e)].data.u64];
            if (!x.sent && (evs[static_cast<std::size_t>(e)].events & EPOLLOUT)) {
                if (send(x.fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
                    std::perror("send");
                    return 1;
                }
                x.sent = true;
                // epoll is level-triggered here: left on EPOLLOUT, a writable socket would end
                // every wait at once. The change replaces the event data too, so the index is
                // given again.
                epoll_event ev{EPOLLIN, {.u64 = evs[static_cast<std::size_t>(e)].data.u64}};
                epoll_ctl(ep, EPOLL_CTL_MOD, x.fd, &ev);
            }
            if (evs[static_cast<std::size_t>(e)].events & EPOLLIN) {
                std::uint8_t buf[64];
                ssize_t r = recv(x.fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    std::fprintf(stderr, "connection lost\n");
                    return 1;
                }
                // TCP may split a reply, say 20 bytes and then 9, so the count is kept across
                // events.
                x.got += static_cast<std::size_t>(r);
                if (x.got >= REPLY && x.ms < 0) {
                    x.ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
                    epoll_ctl(ep, EPOLL_CTL_DEL, x.fd, nullptr);
                    --left;
                }
            }
        }
    }
    std::vector<double> t;
    for (const master& x : m)
        t.push_back(x.ms);
    // Sorted, the last time is the slowest master's, hence the total; with 4 masters the median
    // printed is the third.
    std::sort(t.begin(), t.end());
    std::printf("%d masters connecting at once: all served in %.1f ms, median %.1f ms\n", n, t.back(),
                t[t.size() / 2]);
    return 0;
}
