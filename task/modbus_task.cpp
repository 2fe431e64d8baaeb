// Modbus TCP server: one thread, one epoll set over the listening socket and
// every connection. Sockets never block, so a master that stops reading its
// responses only ever holds up itself.
#include "task/modbus_task.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drivers/board.hpp"
#include "task/tcp_conn.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 10;
constexpr int EPOLL_SIZE = 32;
// Connections taken from the listen queue per readiness event.
constexpr int ACCEPT_BURST = 16;
// Out of descriptors or memory: how long new masters wait in the queue.
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr std::uint64_t LISTEN_TAG = ~std::uint64_t{0};

// Kept apart from the buffers so that looking for the idle-longest
// connection touches a few pages, not every connection's buffers.
struct tcp_slot_t {
    int fd;                 // 0 or less: free
    std::uint32_t gen;      // tells a stale event from the slot's next user
    std::uint64_t last;     // activity sequence number of the last exchange
    bool answered;          // has had a reply: a master, not just a connection
    std::uint32_t events;   // what the epoll set waits for
};

constinit int listen_fd = -1;
constinit int epoll_fd = -1;
constinit bool accept_paused = false;
constinit timespec accept_resume{};
constinit std::uint64_t activity = 0;
constinit std::size_t conn_used = 0;
constinit std::array<std::uint16_t, TCP_MAX_CONN> free_slots{};
constinit std::array<tcp_slot_t, TCP_MAX_CONN> slots{};
constinit std::array<tcp_conn_t, TCP_MAX_CONN> conns{};
constinit std::array<epoll_event, EPOLL_SIZE> events{};

std::uint64_t tag(std::size_t i)
{
    return std::uint64_t{slots[i].gen} << 32 | i;
}

void touch(std::size_t i)
{
    slots[i].last = ++activity;
}

void conn_close(std::size_t i)
{
    tcp_slot_t& s = slots[i];
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = 0;
    ++s.gen;
    free_slots[--conn_used] = static_cast<std::uint16_t>(i);
}

// A newcomer takes the place of a connection that has never had a reply
// (silent, or stopped in its first request) before that of any master
// served so far, so that a flood of connections cannot push out masters at
// work; among equals, the one idle longest goes.
void evict_idle_longest()
{
    auto before = [](const tcp_slot_t& a, const tcp_slot_t& b) {
        return a.answered != b.answered ? !a.answered : a.last < b.last;
    };
    std::size_t victim = TCP_MAX_CONN;
    for (std::size_t i = 0; i < TCP_MAX_CONN; ++i)
        if (slots[i].fd > 0 && (victim == TCP_MAX_CONN || before(slots[i], slots[victim])))
            victim = i;
    if (victim != TCP_MAX_CONN)
        conn_close(victim);
}

bool conn_want(std::size_t i, std::uint32_t want)
{
    tcp_slot_t& s = slots[i];
    if (s.events == want)
        return true;
    epoll_event ev{want, {.u64 = tag(i)}};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s.fd, &ev) != 0)
        return false;
    s.events = want;
    return true;
}

// Sends what is pending, as far as the socket takes it; while some is left
// the connection waits for room to write and is not read.
void conn_flush(std::size_t i)
{
    tcp_conn_t& c = conns[i];
    for (std::span<const std::uint8_t> out = tcp_tx_pending(c); !out.empty(); out = tcp_tx_pending(c)) {
        ssize_t n = send(slots[i].fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!conn_want(i, EPOLLOUT | EPOLLERR))
                conn_close(i);
            return;
        }
        if (n <= 0) {
            conn_close(i);
            return;
        }
        touch(i);
        slots[i].answered = true;
        tcp_sent(c, static_cast<std::size_t>(n));
    }
    if (c.broken || !conn_want(i, EPOLLIN | EPOLLERR))
        conn_close(i);
}

void conn_read(std::size_t i)
{
    tcp_conn_t& c = conns[i];
    std::span<std::uint8_t> room = tcp_rx_room(c);
    if (room.empty()) {
        conn_flush(i);
        return;
    }
    ssize_t n;
    do
        n = recv(slots[i].fd, room.data(), room.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        conn_close(i);
        return;
    }
    touch(i);
    tcp_received(c, static_cast<std::size_t>(n));
    conn_flush(i);
}

void pause_accept()
{
    epoll_event ev{0, {.u64 = LISTEN_TAG}};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    clock_gettime(CLOCK_MONOTONIC, &accept_resume);
    accept_resume.tv_nsec += ACCEPT_PAUSE_MS * 1000000L;
    if (accept_resume.tv_nsec >= 1000000000L) {
        accept_resume.tv_nsec -= 1000000000L;
        ++accept_resume.tv_sec;
    }
    accept_paused = true;
}

// Milliseconds to wait for events: for ever, or until accepting resumes.
int wait_time()
{
    if (!accept_paused)
        return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t ms = (static_cast<std::int64_t>(accept_resume.tv_sec) - now.tv_sec) * 1000 +
                      (accept_resume.tv_nsec - now.tv_nsec) / 1000000L;
    if (ms > 0)
        return static_cast<int>(ms);
    epoll_event ev{EPOLLIN, {.u64 = LISTEN_TAG}};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    accept_paused = false;
    return -1;
}

void conn_accept()
{
    bool evicted = false;
    for (int k = 0; k < ACCEPT_BURST;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors: the idle-longest connection makes room
            // once; failing still, new masters wait instead of the loop
            // spinning on a queue it cannot take from.
            if ((errno == EMFILE || errno == ENFILE) && conn_used > 0 && !evicted) {
                evict_idle_longest();
                evicted = true;
                continue;
            }
            pause_accept();
            return;
        }
        ++k;
        if (fd == 0) {
            // Descriptor 0 reads as "not open"; never take it for a master.
            close(fd);
            continue;
        }
        if (conn_used == TCP_MAX_CONN)
            evict_idle_longest();
        std::size_t i = free_slots[conn_used];
        epoll_event ev{EPOLLIN | EPOLLERR, {.u64 = tag(i)}};
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        // Each reply goes out in one send; waiting for more would only add
        // a delayed acknowledgement to a pipelining master's latency.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++conn_used;
        slots[i].fd = fd;
        slots[i].events = EPOLLIN | EPOLLERR;
        slots[i].answered = false;
        touch(i);
        tcp_conn_reset(conns[i]);
    }
}

void conn_event(const epoll_event& ev)
{
    auto i = static_cast<std::size_t>(ev.data.u64 & 0xFFFFFFFFU);
    if (i >= TCP_MAX_CONN || slots[i].fd <= 0 || tag(i) != ev.data.u64)
        return; // closed earlier in this round
    if ((ev.events & (EPOLLIN | EPOLLOUT)) == 0)
        conn_close(i); // error or hang-up only
    else if (!tcp_tx_pending(conns[i]).empty())
        conn_flush(i);
    else
        conn_read(i);
}

// The listening socket: IPv6 taking IPv4 clients too; IPv4 alone on a
// kernel built without IPv6. On the virtual board, the one address it was
// given (loopback unless asked otherwise).
int open_listener(std::uint16_t port)
{
    int one = 1;
    sockaddr_storage given{};
    if (socklen_t len = board_tcp_addr(port, given); len > 0) {
        int fd = socket(given.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, reinterpret_cast<sockaddr*>(&given), len) == 0)
                return fd;
        }
        std::perror("err:");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
    } else if (errno == EAFNOSUPPORT) {
        std::puts("no IPv6, modbus tcp on IPv4 only");
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                return fd;
        }
    }
    std::perror("err:");
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

void* modbus_tcp_task(void*)
{
    listen_fd = open_listener(board_tcp_port());
    if (listen_fd < 0)
        return nullptr;
    if (listen(listen_fd, LISTEN_BACKLOG) != 0) {
        std::puts("create socket err.");
        close(listen_fd);
        return nullptr;
    }
    epoll_fd = epoll_create(EPOLL_SIZE);
    if (epoll_fd <= 0) {
        std::puts("create epoll err.");
        close(listen_fd);
        return nullptr;
    }
    epoll_event lev{EPOLLIN, {.u64 = LISTEN_TAG}};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &lev);
    for (std::size_t i = 0; i < TCP_MAX_CONN; ++i)
        free_slots[i] = static_cast<std::uint16_t>(i);

    for (;;) {
        // The heartbeat's signal may cut the wait short: then there are no
        // events and the wait is simply repeated.
        int n = epoll_wait(epoll_fd, events.data(), EPOLL_SIZE, wait_time());
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u64 == LISTEN_TAG)
                conn_accept();
            else
                conn_event(events[k]);
        }
    }
}
