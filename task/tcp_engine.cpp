// The connection engine: one epoll set over a listening socket and a fixed
// table of slots. Sockets never block, so a master that stops reading its
// responses only ever holds up itself.
//
// Each readable connection is read once; the replies to every whole request
// in its input are built into one buffer of the engine, shared by all its
// connections, and handed to the transport with one send, so that a master
// pipelining requests gets them in one segment (one record over TLS). Only
// what the transport does not take is copied to the slot's own keep buffer,
// sent before anything else of it: those buffers are touched under
// back-pressure alone, so idle ones cost no memory. A TLS transport takes
// either all of a round or nothing: what it could not send yet stays in its
// record, and the same bytes, kept, are handed to it again.
#include "task/tcp_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"

namespace {

// Connections taken from the listen queue per readiness event.
constexpr int ACCEPT_BURST = 16;
// Out of descriptors or memory: how long new masters wait in the queue.
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr std::uint64_t LISTEN_TAG = ~std::uint64_t{0};

constexpr std::array<const char*, REFUSAL_KINDS> REFUSAL_TEXT = {
    "bad frame",        "role",    "full table", "stalled handshake", "handshake deadline", "source busy",
    "handshake failed", "evicted", "no memory",
};

// Console text of a refusals line; one server's thread writes its own.
constexpr std::size_t REPORT_MAX = 256;

std::uint64_t tag(const engine_t& e, std::size_t i)
{
    return std::uint64_t{e.slots[i].gen} << 32 | i;
}

void touch(engine_t& e, std::size_t i)
{
    e.slots[i].last = ++e.activity;
}

int wait_events(engine_t& e, int timeout_ms)
{
    // Straight to the kernel: the C library's wrapper of this cancellation
    // point switches asynchronous cancellation on and off around each call,
    // and no thread of this program is ever cancelled.
    return static_cast<int>(syscall(SYS_epoll_pwait, e.epoll_fd, e.events.data(), static_cast<int>(e.events.size()),
                                    timeout_ms, nullptr, 0));
}

void report(engine_t& e, std::int64_t now)
{
    std::array<char, REPORT_MAX> line{};
    if (engine_report_text(e, line) == 0)
        return;
    console::printf("%s refused: %s\n", e.name, line.data());
    e.refused.fill(0);
    e.refused_total = 0;
    e.report_at = now;
}

// Arms or disarms the listener in the epoll set. A failure is reported
// once until a change goes through again; the caller retries.
bool listener_want(engine_t& e, bool on)
{
    epoll_event ev{on ? std::uint32_t{EPOLLIN} : 0U, {.u64 = LISTEN_TAG}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_MOD, e.listen_fd, &ev) == 0) {
        e.listen_armed = on;
        e.listen_fault = false;
        return true;
    }
    if (!e.listen_fault)
        console::fprintf(stderr, "%s: cannot %s accepting, retrying: %s\n", e.name, on ? "resume" : "pause",
                         std::strerror(errno));
    e.listen_fault = true;
    return false;
}

// New masters wait in the queue for a while. Should the listener stay
// armed, its next event tries again (see listen_event).
void pause_accept(engine_t& e)
{
    e.accept_paused = true;
    e.accept_resume = engine_now_ms() + ACCEPT_PAUSE_MS;
    listener_want(e, false);
}

// No room for a handshake and none to displace: new masters wait in the
// queue until a handshake ends or one stalls, instead of being accepted
// and closed in a loop.
void pause_full(engine_t& e)
{
    e.full_paused = true;
    listener_want(e, false);
}

// Room again: the queue is served. A failed arming is retried as a pause.
void resume_full(engine_t& e)
{
    if (!e.full_paused)
        return;
    e.full_paused = false;
    if (!e.accept_paused && !listener_want(e, true)) {
        e.accept_paused = true;
        e.accept_resume = engine_now_ms() + ACCEPT_PAUSE_MS;
    }
}

void conn_close(engine_t& e, std::size_t i, bool by_server)
{
    engine_slot_t& s = e.slots[i];
    e.transport->close(i, by_server);
    // Taken out of the set before the close: a child forked meanwhile (the
    // serial driver's stty helper) may still hold the socket, and then the
    // close alone would leave it there. Should that fail, the close still
    // removes it in every other case, and a stale event is told by its tag.
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr) != 0 && errno != ENOENT)
        console::fprintf(stderr, "%s: epoll del: %s\n", e.name, std::strerror(errno));
    close(s.fd);
    s.fd = 0;
    ++s.gen;
    if (s.again)
        --e.again_count;
    s.again = false;
    if (s.handshake) {
        --e.handshakes;
        resume_full(e);
    } else {
        --e.sessions;
    }
    e.free_slots[--e.used] = static_cast<std::uint16_t>(i);
}

void refuse(engine_t& e, std::size_t i, refusal_t why)
{
    engine_refused(e, why);
    conn_close(e, i, true);
}

// The session a newcomer pushes out: one without a usable role first, then
// one that has never had a reply (silent, or stopped in its first request),
// then the one idle longest, so that a flood of connections cannot push out
// masters at work. A newcomer that can do nothing itself pushes out only
// one that can do nothing either. TCP_MAX_CONN-style tables: none found
// only when the table holds no session.
std::size_t eviction_victim(const engine_t& e, bool newcomer_useless)
{
    auto before = [](const engine_slot_t& a, const engine_slot_t& b) {
        if (a.useless != b.useless)
            return a.useless;
        return a.answered != b.answered ? !a.answered : a.last < b.last;
    };
    const std::size_t none = e.slots.size();
    std::size_t victim = none;
    for (std::size_t i = 0; i < e.slots.size(); ++i) {
        const engine_slot_t& s = e.slots[i];
        if (s.fd <= 0 || s.handshake || (newcomer_useless && !s.useless))
            continue;
        if (victim == none || before(s, e.slots[victim]))
            victim = i;
    }
    return victim;
}

bool evict_session(engine_t& e, bool newcomer_useless)
{
    std::size_t victim = eviction_victim(e, newcomer_useless);
    if (victim == e.slots.size())
        return false;
    refuse(e, victim, refusal_t::evicted);
    return true;
}

// Displaces the handshake that has made no progress for longest, once that
// is stall_ms at least; from one source address when given.
bool displace_stalled(engine_t& e, const std::array<std::uint8_t, 16>* source)
{
    const std::int64_t now = engine_now_ms();
    std::size_t victim = e.slots.size();
    for (std::size_t i = 0; i < e.slots.size(); ++i) {
        const engine_slot_t& s = e.slots[i];
        if (s.fd <= 0 || !s.handshake || now - s.hs_progress < e.stall_ms || (source && s.source != *source))
            continue;
        if (victim == e.slots.size() || s.hs_progress < e.slots[victim].hs_progress)
            victim = i;
    }
    if (victim == e.slots.size())
        return false;
    refuse(e, victim, refusal_t::stalled);
    return true;
}

bool conn_change(engine_t& e, std::size_t i, std::uint32_t want)
{
    engine_slot_t& s = e.slots[i];
    epoll_event ev{want, {.u64 = tag(e, i)}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_MOD, s.fd, &ev) != 0)
        return false;
    s.events = want;
    return true;
}

inline bool conn_want(engine_t& e, std::size_t i, std::uint32_t want)
{
    return e.slots[i].events == want || conn_change(e, i, want);
}

void mark_again(engine_t& e, std::size_t i)
{
    if (!e.slots[i].again) {
        e.slots[i].again = true;
        ++e.again_count;
    }
}

// Answers the requests the input holds, a round of replies per send. What
// the transport does not take is kept, and the connection waits for room
// to write and is not read meanwhile.
void conn_answer(engine_t& e, std::size_t i)
{
    engine_slot_t& s = e.slots[i];
    tcp_rx_t& in = e.inputs[i];
    // A round ends for want of output room or of whole requests: another
    // is worth it only while a request header is left.
    do {
        const std::size_t n = tcp_rx_answer(in, e.out, e.transport->answer, &s);
        if (n == 0)
            break;
        ssize_t k = e.transport->send(i, {e.out.data(), n});
        if (k < 0) {
            conn_close(e, i, false);
            return;
        }
        if (k > 0)
            s.answered = true;
        if (static_cast<std::size_t>(k) < n) {
            const auto rest = static_cast<std::uint16_t>(n - static_cast<std::size_t>(k));
            std::memcpy(e.kept[i].data(), e.out.data() + k, rest);
            s.kept_head = 0;
            s.kept_len = rest;
            if (!conn_want(e, i, EPOLLOUT | EPOLLERR))
                conn_close(e, i, false);
            return;
        }
    } while (in.len >= MBAP_HEADER);
    if (in.broken) {
        refuse(e, i, refusal_t::bad_frame);
        return;
    }
    if (!conn_want(e, i, EPOLLIN | EPOLLERR)) {
        conn_close(e, i, false);
        return;
    }
    if (e.transport->pending != nullptr && e.transport->pending(i))
        mark_again(e, i);
}

// Room to write: the kept replies first, then what waited behind them.
void conn_flush(engine_t& e, std::size_t i)
{
    engine_slot_t& s = e.slots[i];
    ssize_t k = e.transport->send(i, {e.kept[i].data() + s.kept_head, std::size_t{s.kept_len} - s.kept_head});
    if (k < 0) {
        conn_close(e, i, false);
        return;
    }
    if (k > 0) {
        touch(e, i);
        s.answered = true;
    }
    s.kept_head = static_cast<std::uint16_t>(s.kept_head + k);
    if (s.kept_head < s.kept_len)
        return;
    s.kept_head = 0;
    s.kept_len = 0;
    conn_answer(e, i);
}

void conn_read(engine_t& e, std::size_t i)
{
    tcp_rx_t& in = e.inputs[i];
    std::span<std::uint8_t> room = tcp_rx_room(in);
    if (!room.empty()) {
        ssize_t n = e.transport->recv(i, room);
        if (n == 0) {
            if (!conn_want(e, i, EPOLLIN | EPOLLERR))
                conn_close(e, i, false);
            return;
        }
        if (n < 0) {
            conn_close(e, i, false);
            return;
        }
        touch(e, i);
        in.len = static_cast<std::uint16_t>(in.len + std::min(static_cast<std::size_t>(n), room.size()));
    }
    conn_answer(e, i);
}

// The authenticated newcomer becomes a session, in a full table at the
// cost of the session eviction_victim names.
void conn_authenticated(engine_t& e, std::size_t i)
{
    engine_slot_t& s = e.slots[i];
    if (e.sessions == e.max_sessions && !evict_session(e, s.useless)) {
        refuse(e, i, refusal_t::full_table);
        return;
    }
    s.handshake = false;
    --e.handshakes;
    ++e.sessions;
    s.answered = true;
    touch(e, i);
    resume_full(e);
    if (!conn_want(e, i, EPOLLIN | EPOLLERR)) {
        conn_close(e, i, false);
        return;
    }
    // Requests sent right behind the handshake may be held already.
    if (e.transport->pending(i))
        mark_again(e, i);
}

// One step of a handshake. Progress is a later state of it, not a byte
// that arrived: a trickle of bytes does not keep a handshake alive.
void conn_handshake(engine_t& e, std::size_t i)
{
    engine_slot_t& s = e.slots[i];
    int state = s.hs_state;
    const handshake_t r = e.transport->handshake(i, state);
    if (state != s.hs_state) {
        s.hs_state = state;
        s.hs_progress = engine_now_ms();
    }
    switch (r) {
    case handshake_t::done:
        conn_authenticated(e, i);
        return;
    case handshake_t::want_read:
        if (!conn_want(e, i, EPOLLIN | EPOLLERR))
            conn_close(e, i, false);
        return;
    case handshake_t::want_write:
        if (!conn_want(e, i, EPOLLOUT | EPOLLERR))
            conn_close(e, i, false);
        return;
    case handshake_t::failed:
        refuse(e, i, refusal_t::handshake);
        return;
    case handshake_t::no_memory:
        refuse(e, i, refusal_t::no_memory);
        return;
    }
}

void conn_serve(engine_t& e, std::size_t i)
{
    if (e.slots[i].handshake)
        conn_handshake(e, i);
    else if (e.slots[i].kept_len != 0)
        conn_flush(e, i);
    else
        conn_read(e, i);
}

std::array<std::uint8_t, 16> source_of(const sockaddr_storage& addr)
{
    std::array<std::uint8_t, 16> a{};
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        std::memcpy(a.data(), &in6.sin6_addr, a.size());
    } else if (addr.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
        a[10] = 0xFF;
        a[11] = 0xFF;
        std::memcpy(a.data() + 12, &in4.sin_addr, 4);
    }
    return a;
}

std::size_t handshakes_from(const engine_t& e, const std::array<std::uint8_t, 16>& source)
{
    std::size_t n = 0;
    for (const engine_slot_t& s : e.slots)
        if (s.fd > 0 && s.handshake && s.source == source)
            ++n;
    return n;
}

// Takes one accepted socket into a free slot. False when it was closed.
bool conn_open(engine_t& e, int fd, const sockaddr_storage& addr)
{
    const bool handshakes = e.max_handshakes != 0;
    const std::array<std::uint8_t, 16> source = source_of(addr);
    if (handshakes && handshakes_from(e, source) >= e.per_source && !displace_stalled(e, &source)) {
        engine_refused(e, refusal_t::source_busy);
        close(fd);
        return false;
    }
    if (!handshakes && e.sessions == e.max_sessions)
        evict_session(e, false);
    if (e.used == e.slots.size()) {
        engine_refused(e, refusal_t::full_table);
        close(fd);
        return false;
    }
    std::size_t i = e.free_slots[e.used];
    engine_slot_t& s = e.slots[i];
    epoll_event ev{EPOLLIN | EPOLLERR, {.u64 = tag(e, i)}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    (void)board_tcp_accepted(fd);
    ++e.used;
    s.fd = fd;
    s.events = EPOLLIN | EPOLLERR;
    s.answered = false;
    s.useless = false;
    s.again = false;
    s.role = -1;
    s.kept_head = 0;
    s.kept_len = 0;
    s.source = source;
    s.handshake = handshakes;
    if (handshakes) {
        ++e.handshakes;
        s.hs_state = 0;
        s.hs_progress = engine_now_ms();
        s.hs_deadline = s.hs_progress + e.handshake_ms;
    } else {
        ++e.sessions;
    }
    touch(e, i);
    tcp_rx_reset(e.inputs[i]);
    if (!e.transport->open(i)) {
        // No room for it in the transport (the TLS pool): refused, and the
        // connections there go on.
        refuse(e, i, refusal_t::no_memory);
        return false;
    }
    return true;
}

void conn_accept(engine_t& e)
{
    bool evicted = false;
    int taken = 0;
    for (int k = 0; k < ACCEPT_BURST;) {
        if (e.max_handshakes != 0 && e.handshakes == e.max_handshakes && !displace_stalled(e, nullptr)) {
            pause_full(e);
            return;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(e.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors: the idle-longest session makes room once
            // (not for a connection yet to authenticate); failing still, new masters wait instead of the loop spinning
            // on a queue it cannot take from.
            if ((errno == EMFILE || errno == ENFILE) && e.max_handshakes == 0 && e.sessions > 0 && !evicted) {
                evict_session(e, false);
                evicted = true;
                continue;
            }
            pause_accept(e);
            return;
        }
        ++k;
        if (fd == 0) {
            // Descriptor 0 reads as "not open"; never take it for a master.
            close(fd);
            continue;
        }
        taken += conn_open(e, fd, addr) ? 1 : 0;
    }
    // A whole burst refused (one address opening connection after
    // connection): the queue waits a pause rather than the server
    // accepting and closing at the rate they come.
    if (taken == 0)
        pause_accept(e);
}

void listen_event(engine_t& e)
{
    if (!e.accept_paused && !e.full_paused)
        conn_accept(e);
    else if (e.listen_armed)
        listener_want(e, false); // pausing failed before: again
}

void conn_event(engine_t& e, const epoll_event& ev)
{
    auto i = static_cast<std::size_t>(ev.data.u64 & 0xFFFFFFFFU);
    if (i >= e.slots.size() || e.slots[i].fd <= 0 || tag(e, i) != ev.data.u64)
        return; // closed earlier in this round
    if ((ev.events & (EPOLLIN | EPOLLOUT)) == 0)
        conn_close(e, i, false); // error or hang-up only
    else
        conn_serve(e, i);
}

std::int64_t earlier(std::int64_t wait, std::int64_t left)
{
    left = std::max<std::int64_t>(left, 0);
    return wait < 0 || left < wait ? left : wait;
}

// Handles what is due and gives the milliseconds to wait for events: for
// ever (-1), or until the next thing falls due (0 when a connection has
// work left). A resume that fails is tried again a pause later, so that
// accepting is never left off for good.
int wait_time(engine_t& e)
{
    if (!e.accept_paused && e.handshakes == 0 && e.refused_total == 0)
        return e.again_count != 0 ? 0 : -1;
    const std::int64_t now = engine_now_ms();
    std::int64_t wait = e.again_count != 0 ? 0 : -1;
    if (e.accept_paused) {
        if (now < e.accept_resume) {
            wait = earlier(wait, e.accept_resume - now);
        } else if (e.full_paused || listener_want(e, true)) {
            e.accept_paused = false;
        } else {
            e.accept_resume = now + ACCEPT_PAUSE_MS;
            wait = earlier(wait, ACCEPT_PAUSE_MS);
        }
    }
    if (e.handshakes != 0) {
        std::int64_t first_stall = -1;
        for (std::size_t i = 0; i < e.slots.size(); ++i) {
            const engine_slot_t& s = e.slots[i];
            if (s.fd <= 0 || !s.handshake)
                continue;
            if (now >= s.hs_deadline) {
                refuse(e, i, refusal_t::deadline);
                continue;
            }
            wait = earlier(wait, s.hs_deadline - now);
            const std::int64_t stall = s.hs_progress + e.stall_ms;
            first_stall = first_stall < 0 ? stall : std::min(first_stall, stall);
        }
        // A handshake that stalls meanwhile may be displaced: the queue is
        // looked at again then.
        if (e.full_paused && first_stall >= 0) {
            if (now >= first_stall)
                resume_full(e);
            else
                wait = earlier(wait, first_stall - now);
        }
    }
    if (e.refused_total != 0) {
        if (now - e.report_at >= REFUSAL_REPORT_MS)
            report(e, now);
        else
            wait = earlier(wait, e.report_at + REFUSAL_REPORT_MS - now);
    }
    return static_cast<int>(wait);
}

void serve_again(engine_t& e)
{
    for (std::size_t i = 0; i < e.slots.size() && e.again_count != 0; ++i) {
        if (!e.slots[i].again)
            continue;
        e.slots[i].again = false;
        --e.again_count;
        conn_serve(e, i);
    }
}

} // namespace

std::int64_t engine_now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000L;
}

bool engine_setup(engine_t& e)
{
    e.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (e.epoll_fd <= 0)
        return false;
    epoll_event lev{EPOLLIN, {.u64 = LISTEN_TAG}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_ADD, e.listen_fd, &lev) != 0) {
        const int err = errno;
        close(e.epoll_fd);
        errno = err;
        return false;
    }
    e.listen_armed = true;
    for (std::size_t i = 0; i < e.slots.size(); ++i)
        e.free_slots[i] = static_cast<std::uint16_t>(i);
    return true;
}

void engine_run(engine_t& e)
{
    for (;;) {
        // The heartbeat's signal may cut the wait short: then there are no
        // events and the wait is simply repeated.
        const int n = wait_events(e, wait_time(e));
        for (int k = 0; k < n; ++k) {
            if (e.events[static_cast<std::size_t>(k)].data.u64 == LISTEN_TAG)
                listen_event(e);
            else
                conn_event(e, e.events[static_cast<std::size_t>(k)]);
        }
        if (e.again_count != 0)
            serve_again(e);
    }
}

std::size_t engine_slot_of(const engine_t& e, const void* who)
{
    return static_cast<std::size_t>(static_cast<const engine_slot_t*>(who) - e.slots.data());
}

void engine_refused(engine_t& e, refusal_t why)
{
    ++e.refused[static_cast<std::size_t>(why)];
    ++e.refused_total;
    // The first of a quiet spell is reported at once, the rest with it a
    // minute later (wait_time).
    const std::int64_t now = engine_now_ms();
    if (e.report_at == 0 || now - e.report_at >= REFUSAL_REPORT_MS)
        report(e, now);
}

std::size_t engine_report_text(const engine_t& e, std::span<char> line)
{
    std::size_t at = 0;
    for (std::size_t k = 0; k < REFUSAL_KINDS && line.size() > at; ++k) {
        if (e.refused[k] == 0)
            continue;
        int n = std::snprintf(line.data() + at, line.size() - at, "%s%u %s", at == 0 ? "" : ", ",
                              static_cast<unsigned>(e.refused[k]), REFUSAL_TEXT[k]);
        if (n < 0)
            break;
        at = std::min(line.size() - 1, at + static_cast<std::size_t>(n));
    }
    return at;
}
