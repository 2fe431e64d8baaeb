// Modbus TCP server: one thread, one epoll set over the listening socket and
// every connection. Sockets never block, so a master that stops reading its
// responses only ever holds up itself.
//
// Each readable connection is read once; the replies to every whole request
// in its input are built into one buffer shared by all connections and sent
// with one send, so that a master pipelining requests gets them in one
// segment. Only what the socket does not take is copied to the connection's
// own keep buffer, sent before anything else of it: those buffers are
// touched under back-pressure alone, so idle ones cost no memory.
#include "task/modbus_task.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "drivers/board.hpp"
#include "task/tcp_conn.hpp"

namespace {

// Room for as many masters connecting at once as are served at once: a
// burst of them is taken in one go instead of waiting on the kernel's SYN
// retry (a second).
constexpr int LISTEN_BACKLOG = static_cast<int>(TCP_MAX_CONN);
constexpr int EPOLL_SIZE = 128;
// Connections taken from the listen queue per readiness event.
constexpr int ACCEPT_BURST = 16;
// Out of descriptors or memory: how long new masters wait in the queue.
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr std::uint64_t LISTEN_TAG = ~std::uint64_t{0};

// Kept apart from the buffers so that looking for the idle-longest
// connection touches a few pages, not every connection's buffers.
struct tcp_slot_t {
    int fd;                  // 0 or less: free
    std::uint32_t gen;       // tells a stale event from the slot's next user
    std::uint64_t last;      // activity sequence number of the last exchange
    bool answered;           // has had a reply: a master, not just a connection
    std::uint32_t events;    // what the epoll set waits for
    std::uint16_t kept_head; // of kept[i]: sent so far
    std::uint16_t kept_len;  // of kept[i]: held for sending, 0 for none
};

// The TCP server thread's alone, all of it: the listening socket, the epoll
// set, the accept pause and every connection's slot and buffers. No other
// thread reaches them, so there is no lock; requests reach the register
// image through the PDU processor.
constinit int listen_fd = -1;
constinit int epoll_fd = -1;
constinit bool accept_paused = false; // new masters wait until accept_resume
constinit bool listen_armed = true;   // the listener's EPOLLIN is in the set
constinit bool listen_fault = false;  // a change of it failed and was reported
constinit timespec accept_resume{};
constinit std::uint64_t activity = 0;
constinit std::size_t conn_used = 0;
constinit std::array<std::uint16_t, TCP_MAX_CONN> free_slots{};
constinit std::array<tcp_slot_t, TCP_MAX_CONN> slots{};
constinit std::array<tcp_rx_t, TCP_MAX_CONN> inputs{};
constinit std::array<std::array<std::uint8_t, TCP_OUT_SIZE>, TCP_MAX_CONN> kept{};
constinit std::array<std::uint8_t, TCP_OUT_SIZE> out_buf{};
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
    // Taken out of the set before the close: a child forked meanwhile (the
    // serial driver's stty helper) may still hold the socket, and then the
    // close alone would leave it there. Should that fail, the close still
    // removes it in every other case, and a stale event is told by its tag.
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr) != 0 && errno != ENOENT)
        std::perror("modbus tcp: epoll del");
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

bool conn_change(std::size_t i, std::uint32_t want)
{
    tcp_slot_t& s = slots[i];
    epoll_event ev{want, {.u64 = tag(i)}};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s.fd, &ev) != 0)
        return false;
    s.events = want;
    return true;
}

inline bool conn_want(std::size_t i, std::uint32_t want)
{
    return slots[i].events == want || conn_change(i, want);
}

// The three calls made for every request go to the kernel directly. The C
// library's wrappers of these cancellation points switch asynchronous
// thread cancellation on and off around each call, about 60 instructions
// a call, and no thread of this program is ever cancelled.
ssize_t sock_send(int fd, const void* bytes, std::size_t n)
{
    return syscall(SYS_sendto, fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
}

ssize_t sock_recv(int fd, void* room, std::size_t n)
{
    return syscall(SYS_recvfrom, fd, room, n, MSG_DONTWAIT, nullptr, nullptr);
}

int wait_events(int timeout_ms)
{
    return static_cast<int>(syscall(SYS_epoll_pwait, epoll_fd, events.data(), EPOLL_SIZE, timeout_ms, nullptr, 0));
}

// Sends as much of bytes as the socket takes now: the count, or -1 when
// the connection is gone.
ssize_t send_now(int fd, const std::uint8_t* bytes, std::size_t n)
{
    for (;;) {
        ssize_t k = sock_send(fd, bytes, n);
        if (k >= 0)
            return k;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Answers the requests the input holds, a round of replies per send. What
// a socket does not take is kept, and the connection waits for room to
// write and is not read meanwhile.
void conn_answer(std::size_t i)
{
    tcp_slot_t& s = slots[i];
    // A round ends for want of output room or of whole requests: another
    // is worth it only while a request header is left.
    do {
        const std::size_t n = tcp_rx_answer(inputs[i], out_buf);
        if (n == 0)
            break;
        ssize_t k = send_now(s.fd, out_buf.data(), n);
        if (k < 0) {
            conn_close(i);
            return;
        }
        if (k > 0)
            s.answered = true;
        if (static_cast<std::size_t>(k) < n) {
            const auto rest = static_cast<std::uint16_t>(n - static_cast<std::size_t>(k));
            std::memcpy(kept[i].data(), out_buf.data() + k, rest);
            s.kept_head = 0;
            s.kept_len = rest;
            if (!conn_want(i, EPOLLOUT | EPOLLERR))
                conn_close(i);
            return;
        }
    } while (inputs[i].len >= MBAP_HEADER);
    if (inputs[i].broken || !conn_want(i, EPOLLIN | EPOLLERR))
        conn_close(i);
}

// Room to write: the kept replies first, then what waited behind them.
void conn_flush(std::size_t i)
{
    tcp_slot_t& s = slots[i];
    ssize_t k = send_now(s.fd, kept[i].data() + s.kept_head, s.kept_len - s.kept_head);
    if (k < 0) {
        conn_close(i);
        return;
    }
    if (k > 0) {
        touch(i);
        s.answered = true;
    }
    s.kept_head = static_cast<std::uint16_t>(s.kept_head + k);
    if (s.kept_head < s.kept_len)
        return;
    s.kept_head = 0;
    s.kept_len = 0;
    conn_answer(i);
}

void conn_read(std::size_t i)
{
    tcp_rx_t& in = inputs[i];
    std::span<std::uint8_t> room = tcp_rx_room(in);
    ssize_t n = 0;
    if (!room.empty()) {
        do
            n = sock_recv(slots[i].fd, room.data(), room.size());
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            conn_close(i);
            return;
        }
        touch(i);
        in.len = static_cast<std::uint16_t>(in.len + std::min(static_cast<std::size_t>(n), room.size()));
    }
    conn_answer(i);
}

// Arms or disarms the listener in the epoll set. A failure is reported
// once until a change goes through again; the caller retries.
bool listener_want(bool on)
{
    epoll_event ev{on ? std::uint32_t{EPOLLIN} : 0U, {.u64 = LISTEN_TAG}};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev) == 0) {
        listen_armed = on;
        listen_fault = false;
        return true;
    }
    if (!listen_fault)
        std::fprintf(stderr, "modbus tcp: cannot %s accepting, retrying: %s\n", on ? "resume" : "pause",
                     std::strerror(errno));
    listen_fault = true;
    return false;
}

void resume_later()
{
    clock_gettime(CLOCK_MONOTONIC, &accept_resume);
    accept_resume.tv_nsec += ACCEPT_PAUSE_MS * 1000000L;
    if (accept_resume.tv_nsec >= 1000000000L) {
        accept_resume.tv_nsec -= 1000000000L;
        ++accept_resume.tv_sec;
    }
}

// New masters wait in the queue for a while. Should the listener stay
// armed, its next event tries again (see listen_event).
void pause_accept()
{
    accept_paused = true;
    resume_later();
    listener_want(false);
}

// Milliseconds to wait for events: for ever, or until accepting resumes.
// A resume that fails is tried again a pause later, so that accepting is
// never left off for good.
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
    if (!listener_want(true)) {
        resume_later();
        return ACCEPT_PAUSE_MS;
    }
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
        slots[i].kept_head = 0;
        slots[i].kept_len = 0;
        touch(i);
        tcp_rx_reset(inputs[i]);
    }
}

void listen_event()
{
    if (!accept_paused)
        conn_accept();
    else if (listen_armed)
        listener_want(false); // pausing failed before: again
}

void conn_event(const epoll_event& ev)
{
    auto i = static_cast<std::size_t>(ev.data.u64 & 0xFFFFFFFFU);
    if (i >= TCP_MAX_CONN || slots[i].fd <= 0 || tag(i) != ev.data.u64)
        return; // closed earlier in this round
    if ((ev.events & (EPOLLIN | EPOLLOUT)) == 0)
        conn_close(i); // error or hang-up only
    else if (slots[i].kept_len != 0)
        conn_flush(i);
    else
        conn_read(i);
}

// The listening socket: IPv6 taking IPv4 clients too; IPv4 alone on a
// kernel built without IPv6. On the virtual board, the one address it was
// given (loopback unless asked otherwise).
int open_listener(std::uint16_t port)
{
    bool ipv4_only = false;
    int fd = board_tcp_socket(port, ipv4_only);
    int err = errno;
    if (ipv4_only)
        std::puts("no IPv6, modbus tcp on IPv4 only");
    if (fd < 0) {
        errno = err;
        std::perror("err:");
    }
    return fd;
}

} // namespace

void* modbus_tcp_task(void*)
{
    if (board_tcp_port() == 0)
        return nullptr; // off, as board_init said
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
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &lev) != 0) {
        std::perror("err:");
        close(epoll_fd);
        close(listen_fd);
        return nullptr;
    }
    for (std::size_t i = 0; i < TCP_MAX_CONN; ++i)
        free_slots[i] = static_cast<std::uint16_t>(i);

    for (;;) {
        // The heartbeat's signal may cut the wait short: then there are no
        // events and the wait is simply repeated.
        int n = wait_events(wait_time());
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u64 == LISTEN_TAG)
                listen_event();
            else
                conn_event(events[k]);
        }
    }
}
