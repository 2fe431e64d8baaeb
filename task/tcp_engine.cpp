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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"
#include "drivers/kernel_call.hpp"

namespace {

// Connections taken from the listen queue per readiness event.
constexpr int ACCEPT_BURST = 16;
// Out of descriptors, with nothing to give up for one: how long new masters
// wait in the queue.
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr std::uint64_t LISTEN_TAG = ~std::uint64_t{0};
// Marks a lobby entry's tag.
constexpr std::uint32_t LOBBY_BIT = 0x80000000U;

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

std::uint64_t lobby_tag(const engine_t& e, std::size_t k)
{
    return std::uint64_t{e.lobby[k].gen} << 32 | LOBBY_BIT | k;
}

admission_limits_t limits_of(const engine_t& e)
{
    return {e.max_sessions, e.max_handshakes, e.per_source, e.stall_ms};
}

void touch(engine_t& e, std::size_t i)
{
    e.places[i].last = ++e.activity;
}

int wait_events(engine_t& e, int timeout_ms)
{
    // Straight to the kernel (drivers/kernel_call.hpp). A failure (the
    // heartbeat's signal) gives no events, and the wait is repeated.
    const long n = kernel_call(SYS_epoll_pwait, e.epoll_fd, reinterpret_cast<long>(e.events.data()),
                               static_cast<long>(e.events.size()), timeout_ms, 0, 0);
    return n < 0 ? 0 : static_cast<int>(n);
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

// Out of descriptors with nothing to give up: new masters wait in the
// queue for a while. Should the listener stay armed, its next event tries
// again (see listen_event).
void pause_accept(engine_t& e)
{
    e.accept_paused = true;
    e.accept_resume = engine_now_ms() + ACCEPT_PAUSE_MS;
    listener_want(e, false);
}

// Reads and drops what a socket holds; false once the peer has closed or
// the socket failed.
bool drain(int fd)
{
    std::array<std::uint8_t, 512> sink;
    for (;;) {
        const ssize_t n = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

void socket_close(engine_t& e, int fd)
{
    // Taken out of the set before the close: a child forked meanwhile (the
    // serial driver's stty helper) may still hold the socket, and then the
    // close alone would leave it there. Should that fail, the close still
    // removes it in every other case, and a stale event is told by its tag.
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT)
        console::fprintf(stderr, "%s: epoll del: %s\n", e.name, std::strerror(errno));
    close(fd);
}

void lobby_drop(engine_t& e, std::size_t k)
{
    lobby_t& l = e.lobby[k];
    socket_close(e, l.fd);
    if (l.state == lobby_state_t::ready)
        --e.ready;
    l.state = lobby_state_t::free;
    l.fd = 0;
    ++l.gen;
    --e.in_lobby;
}

std::size_t lobby_free_entry(const engine_t& e)
{
    for (std::size_t k = 0; k < e.lobby.size(); ++k)
        if (e.lobby[k].state == lobby_state_t::free)
            return k;
    return ADMIT_NONE;
}

// A connection the server ends: its output is finished (FIN after what was
// sent), and its input is read and dropped until the peer closes too or a
// while has passed, since closing with input unread would send a reset that
// can destroy the last replies before the master reads them. Parked in the
// lobby while it has room; otherwise drained once and closed.
void close_gracefully(engine_t& e, int fd, bool park)
{
    (void)shutdown(fd, SHUT_WR);
    const std::size_t k = park ? lobby_free_entry(e) : ADMIT_NONE;
    if (k == ADMIT_NONE || !drain(fd)) {
        (void)drain(fd);
        socket_close(e, fd);
        return;
    }
    lobby_t& l = e.lobby[k];
    epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLERR, {.u64 = 0}};
    ++l.gen;
    l.fd = fd;
    l.state = lobby_state_t::closing;
    l.since = engine_now_ms();
    l.deadline = l.since + ENGINE_CLOSE_MS;
    ev.data.u64 = lobby_tag(e, k);
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
        l.state = lobby_state_t::free;
        l.fd = 0;
        socket_close(e, fd);
        return;
    }
    ++e.in_lobby;
}

// Ends the connection of a place. by_server: the server ends it (it says
// goodbye, and closes gracefully, parked when park); else the peer went.
void place_close(engine_t& e, std::size_t i, bool by_server, bool park = true)
{
    engine_slot_t& s = e.slots[i];
    place_t& p = e.places[i];
    e.transport->close(i, by_server && p.state == slot_state_t::session);
    if (by_server)
        close_gracefully(e, s.fd, park);
    else
        socket_close(e, s.fd);
    s.fd = 0;
    ++s.gen;
    if (s.again)
        --e.again_count;
    s.again = false;
    if (p.state == slot_state_t::handshake) {
        --e.handshakes;
        e.promote_due = true;
    } else {
        --e.sessions;
    }
    p.state = slot_state_t::free;
    e.free_slots[--e.used] = static_cast<std::uint16_t>(i);
}

inline void conn_close(engine_t& e, std::size_t i, bool by_server)
{
    place_close(e, i, by_server);
}

void refuse(engine_t& e, std::size_t i, refusal_t why, bool park = true)
{
    engine_refused(e, why);
    place_close(e, i, true, park);
}

// A lobby entry given up for someone else, or out of time.
void lobby_refuse(engine_t& e, std::size_t k)
{
    const lobby_state_t st = e.lobby[k].state;
    if (st == lobby_state_t::silent)
        engine_refused(e, refusal_t::stalled);
    else if (st == lobby_state_t::ready)
        engine_refused(e, refusal_t::full_table);
    lobby_drop(e, k);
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
[[gnu::always_inline]] inline void conn_answer(engine_t& e, std::size_t i)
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
            e.places[i].answered = true;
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
        e.places[i].answered = true;
    }
    s.kept_head = static_cast<std::uint16_t>(s.kept_head + k);
    if (s.kept_head < s.kept_len)
        return;
    s.kept_head = 0;
    s.kept_len = 0;
    conn_answer(e, i);
}

[[gnu::always_inline]] inline void conn_read(engine_t& e, std::size_t i)
{
    tcp_rx_t& in = e.inputs[i];
    std::span<std::uint8_t> room = tcp_rx_room(in);
    if (!room.empty()) {
        ssize_t n = e.transport->recv(i, room);
        if (n == 0 || n == ENGINE_WANT_WRITE) {
            // The transport waits for input, or for room to send what it
            // must send before it reads on (a TLS layer's own records):
            // then the connection is read again once that went (conn_serve).
            if (!conn_want(e, i, (n == 0 ? EPOLLIN : EPOLLOUT) | EPOLLERR))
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
// cost of the session admission_session_victim names.
void conn_authenticated(engine_t& e, std::size_t i, rank_t rank)
{
    place_t& p = e.places[i];
    p.rank = rank;
    if (e.sessions == e.max_sessions) {
        const std::size_t victim = admission_session_victim(e.places, rank);
        if (victim == ADMIT_NONE) {
            refuse(e, i, refusal_t::full_table);
            return;
        }
        refuse(e, victim, refusal_t::evicted);
    }
    p.state = slot_state_t::session;
    --e.handshakes;
    ++e.sessions;
    p.answered = true;
    touch(e, i);
    e.promote_due = true;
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
    rank_t rank = rank_t::none;
    const handshake_t r = e.transport->handshake(i, state, rank);
    if (state != s.hs_state) {
        s.hs_state = state;
        e.places[i].progress = engine_now_ms();
    }
    switch (r) {
    case handshake_t::done:
        conn_authenticated(e, i, rank);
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

void conn_serve(engine_t& e, std::size_t i, std::uint32_t events)
{
    if (e.places[i].state == slot_state_t::handshake) {
        conn_handshake(e, i);
    } else if (e.slots[i].kept_len != 0) {
        conn_flush(e, i);
    } else {
        // The transport's own output went out: read on.
        if ((events & EPOLLOUT) != 0 && e.slots[i].events == (EPOLLOUT | EPOLLERR) &&
            !conn_want(e, i, EPOLLIN | EPOLLERR)) {
            conn_close(e, i, false);
            return;
        }
        conn_read(e, i);
    }
}

// Sets what every accepted socket has; false when it cannot be used.
bool socket_ready(int fd)
{
    (void)board_tcp_accepted(fd);
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &ENGINE_SNDBUF, sizeof ENGINE_SNDBUF) == 0;
}

// Takes a slot for fd and fills in what every place starts with.
std::size_t take_slot(engine_t& e, int fd, const source_t& source, slot_state_t state)
{
    const std::size_t i = e.free_slots[e.used++];
    engine_slot_t& s = e.slots[i];
    place_t& p = e.places[i];
    s.fd = fd;
    s.events = EPOLLIN | EPOLLERR;
    s.again = false;
    s.kept_head = 0;
    s.kept_len = 0;
    s.hs_state = 0;
    p.state = state;
    p.rank = rank_t::none;
    p.answered = false;
    p.source = source;
    p.progress = engine_now_ms();
    touch(e, i);
    tcp_rx_reset(e.inputs[i]);
    return i;
}

// Opens the transport of a new place; refused when it has no room.
bool place_open(engine_t& e, std::size_t i)
{
    if (e.transport->open(i))
        return true;
    // No room for it in the transport (the TLS pool): refused, and the
    // connections there go on. The transport was not opened: not closed.
    engine_slot_t& s = e.slots[i];
    engine_refused(e, refusal_t::no_memory);
    close_gracefully(e, s.fd, false);
    s.fd = 0;
    ++s.gen;
    if (e.places[i].state == slot_state_t::handshake) {
        --e.handshakes;
        e.promote_due = true;
    } else {
        --e.sessions;
    }
    e.places[i].state = slot_state_t::free;
    e.free_slots[--e.used] = static_cast<std::uint16_t>(i);
    return false;
}

// A connection on a server without handshakes: a session at once, in a
// full table at the cost of the session admission_session_victim names
// (every connection there ranks the same).
void session_open(engine_t& e, int fd, const source_t& source)
{
    if (e.sessions == e.max_sessions) {
        const std::size_t victim = admission_session_victim(e.places, rank_t::writer);
        if (victim != ADMIT_NONE)
            refuse(e, victim, refusal_t::evicted);
    }
    if (e.used == e.slots.size()) {
        engine_refused(e, refusal_t::full_table);
        close(fd);
        return;
    }
    epoll_event ev{EPOLLIN | EPOLLERR, {.u64 = 0}};
    const std::size_t i = e.free_slots[e.used];
    ev.data.u64 = tag(e, i);
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return;
    }
    (void)take_slot(e, fd, source, slot_state_t::session);
    ++e.sessions;
    (void)place_open(e, i);
}

// Whether a newcomer's first record has come whole (TLS: its ClientHello),
// or bytes that are no record at all (they fail the handshake at once).
// Half a record is no reason to give it a handshake's place.
bool first_record_whole(int fd)
{
    std::array<std::uint8_t, 5> head{};
    const ssize_t n = recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return false;
    if (head[0] != 0x16)
        return true; // not a handshake record
    if (n < 5)
        return false;
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0)
        return true;
    const std::size_t record = 5 + (std::size_t{head[3]} << 8 | head[4]);
    return static_cast<std::size_t>(queued) >= record;
}

// The lobby entry k has its first record: it waits for a handshake place,
// watched only for leaving. False when it had to be dropped.
bool lobby_ready(engine_t& e, std::size_t k)
{
    lobby_t& l = e.lobby[k];
    epoll_event ev{EPOLLRDHUP | EPOLLERR, {.u64 = lobby_tag(e, k)}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_MOD, l.fd, &ev) != 0) {
        lobby_drop(e, k);
        return false;
    }
    l.state = lobby_state_t::ready;
    l.deadline = l.since + e.handshake_ms;
    ++e.ready;
    e.promote_due = true;
    return true;
}

// The entry admission_lobby_victim names, once it is sure of it: a silent
// one whose first record came meanwhile (its event not yet handled, in a
// burst of accepting) is ready, not silent.
std::size_t lobby_victim(engine_t& e)
{
    // Each entry's source as it stands now, so that of one source's
    // entries the oldest goes first.
    for (lobby_t& l : e.lobby)
        if (l.state != lobby_state_t::free)
            l.arrivals = e.arrivals[l.bucket];
    for (;;) {
        const std::size_t k = admission_lobby_victim(e.lobby);
        if (k == ADMIT_NONE || e.lobby[k].state != lobby_state_t::silent || !first_record_whole(e.lobby[k].fd) ||
            !lobby_ready(e, k))
            return k;
    }
}

// Counts a connection from source among the recent ones of its bucket,
// and gives that count.
std::uint32_t count_arrival(engine_t& e, const source_t& source, std::int64_t now, std::uint16_t& bucket)
{
    if (now - e.arrivals_decay >= 1000) {
        for (std::uint16_t& a : e.arrivals)
            a = static_cast<std::uint16_t>(a / 2);
        e.arrivals_decay = now;
    }
    // FNV-1a, seeded per start, so that no address is known to share a
    // bucket with another.
    std::uint32_t h = 2166136261U ^ e.arrivals_seed;
    for (std::uint8_t b : source)
        h = (h ^ b) * 16777619U;
    bucket = static_cast<std::uint16_t>(h % e.arrivals.size());
    std::uint16_t& a = e.arrivals[bucket];
    if (a != 0xFFFF)
        ++a;
    return a;
}

// A connection on a server with handshakes: into the lobby until its first
// bytes come, in a full lobby at the cost of the entry
// admission_lobby_victim names.
void lobby_enter(engine_t& e, int fd, const source_t& source)
{
    std::size_t k = lobby_free_entry(e);
    if (k == ADMIT_NONE) {
        const std::size_t victim = lobby_victim(e);
        if (victim == ADMIT_NONE) {
            close(fd);
            return;
        }
        lobby_refuse(e, victim);
        k = victim;
    }
    lobby_t& l = e.lobby[k];
    ++l.gen;
    // Edge-triggered: a record that comes in pieces wakes the engine once a
    // piece, not for as long as it is incomplete.
    epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLET, {.u64 = lobby_tag(e, k)}};
    if (epoll_ctl(e.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return;
    }
    l.fd = fd;
    l.state = lobby_state_t::silent;
    l.source = source;
    l.since = engine_now_ms();
    l.arrivals = count_arrival(e, source, l.since, l.bucket);
    l.deadline = l.since + std::min(ENGINE_SILENT_MS, e.handshake_ms);
    ++e.in_lobby;
}

// Takes the lobby's ready newcomers into handshake places while
// admission_next_handshake names one.
void promote(engine_t& e)
{
    e.promote_due = false;
    const std::int64_t now = engine_now_ms();
    e.stall_seen = now;
    while (e.ready != 0) {
        const promotion_t p = admission_next_handshake(e.places, e.lobby, limits_of(e), now);
        if (p.newcomer == ADMIT_NONE)
            return;
        if (p.victim != ADMIT_NONE)
            refuse(e, p.victim,
                   now - e.places[p.victim].progress >= e.stall_ms ? refusal_t::stalled : refusal_t::source_busy);
        e.promote_due = false;
        lobby_t& l = e.lobby[p.newcomer];
        const int fd = l.fd;
        const source_t source = l.source;
        const std::int64_t deadline = l.since + e.handshake_ms;
        l.state = lobby_state_t::free;
        l.fd = 0;
        ++l.gen;
        --e.ready;
        --e.in_lobby;
        const std::size_t i = e.free_slots[e.used];
        epoll_event ev{EPOLLIN | EPOLLERR, {.u64 = tag(e, i)}};
        if (epoll_ctl(e.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
            socket_close(e, fd);
            continue;
        }
        (void)take_slot(e, fd, source, slot_state_t::handshake);
        ++e.handshakes;
        e.slots[i].hs_deadline = deadline;
        if (place_open(e, i))
            conn_handshake(e, i);
    }
}

// An event of a lobby entry.
void lobby_event(engine_t& e, std::size_t k, std::uint32_t events)
{
    lobby_t& l = e.lobby[k];
    if (l.state == lobby_state_t::closing) {
        if (!drain(l.fd) || (events & (EPOLLERR | EPOLLHUP)) != 0)
            lobby_drop(e, k);
        return;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 || (l.state == lobby_state_t::ready && (events & EPOLLRDHUP) != 0)) {
        lobby_drop(e, k); // gone before its turn came
        return;
    }
    if (l.state == lobby_state_t::ready)
        return; // an input event from before it was found ready
    if (!first_record_whole(l.fd)) {
        if ((events & EPOLLRDHUP) != 0)
            lobby_drop(e, k); // gone, or half-closed before its first record
        return;
    }
    (void)lobby_ready(e, k);
}

// Out of descriptors: ends what admission_reclaim names. False when it
// names nothing.
bool reclaim(engine_t& e)
{
    (void)lobby_victim(e); // sure of the lobby's victim first
    const reclaim_t r = admission_reclaim(e.places, e.lobby, limits_of(e), engine_now_ms());
    switch (r.where) {
    case room_t::lobby:
        lobby_refuse(e, r.index);
        return true;
    case room_t::place:
        refuse(e, r.index, e.places[r.index].state == slot_state_t::handshake ? refusal_t::stalled : refusal_t::evicted,
               false);
        return true;
    case room_t::none:
        break;
    }
    return false;
}

void conn_accept(engine_t& e)
{
    int reclaimed = 0;
    for (int k = 0; k < ACCEPT_BURST;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(e.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors: a connection of least worth gives its
            // own up (admission_reclaim), once per connection taken; with
            // none to give, new masters wait instead of the loop spinning
            // on a queue it cannot take from.
            if ((errno == EMFILE || errno == ENFILE) && reclaimed <= k && reclaim(e)) {
                ++reclaimed;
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
        if (!socket_ready(fd)) {
            close(fd);
            continue;
        }
        const source_t source = admission_source(addr);
        if (e.max_handshakes != 0)
            lobby_enter(e, fd, source);
        else
            session_open(e, fd, source);
    }
}

void listen_event(engine_t& e)
{
    if (!e.accept_paused)
        conn_accept(e);
    else if (e.listen_armed)
        listener_want(e, false); // pausing failed before: again
}

void conn_event(engine_t& e, const epoll_event& ev)
{
    auto i = static_cast<std::size_t>(ev.data.u64 & 0xFFFFFFFFU);
    if ((i & LOBBY_BIT) != 0) {
        i &= ~std::size_t{LOBBY_BIT};
        if (i < e.lobby.size() && e.lobby[i].state != lobby_state_t::free && lobby_tag(e, i) == ev.data.u64)
            lobby_event(e, i, ev.events);
        return;
    }
    if (i >= e.slots.size() || e.slots[i].fd <= 0 || tag(e, i) != ev.data.u64)
        return; // closed earlier in this round
    if ((ev.events & (EPOLLIN | EPOLLOUT)) == 0)
        conn_close(e, i, false); // error or hang-up only
    else
        conn_serve(e, i, ev.events);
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
    if (!e.accept_paused && e.handshakes == 0 && e.in_lobby == 0 && e.refused_total == 0 && !e.promote_due)
        return e.again_count != 0 ? 0 : -1;
    const std::int64_t now = engine_now_ms();
    std::int64_t wait = e.again_count != 0 || e.promote_due ? 0 : -1;
    if (e.accept_paused) {
        if (now < e.accept_resume) {
            wait = earlier(wait, e.accept_resume - now);
        } else if (listener_want(e, true)) {
            e.accept_paused = false;
        } else {
            e.accept_resume = now + ACCEPT_PAUSE_MS;
            wait = earlier(wait, ACCEPT_PAUSE_MS);
        }
    }
    for (std::size_t k = 0; k < e.lobby.size() && e.in_lobby != 0; ++k) {
        const lobby_t& l = e.lobby[k];
        if (l.state == lobby_state_t::free)
            continue;
        if (now >= l.deadline) {
            if (l.state == lobby_state_t::closing)
                lobby_drop(e, k);
            else {
                engine_refused(e, refusal_t::deadline);
                lobby_drop(e, k);
            }
            continue;
        }
        wait = earlier(wait, l.deadline - now);
    }
    if (e.handshakes != 0) {
        for (std::size_t i = 0; i < e.slots.size(); ++i) {
            const place_t& p = e.places[i];
            if (p.state != slot_state_t::handshake)
                continue;
            if (now >= e.slots[i].hs_deadline) {
                refuse(e, i, refusal_t::deadline);
                continue;
            }
            wait = earlier(wait, e.slots[i].hs_deadline - now);
            // A handshake that stalls meanwhile may be displaced by one
            // waiting in the lobby: it is looked at again then.
            const std::int64_t stall = p.progress + e.stall_ms;
            if (e.ready != 0 && stall > e.stall_seen) {
                if (now >= stall)
                    e.promote_due = true;
                else
                    wait = earlier(wait, stall - now);
            }
        }
    }
    if (e.promote_due)
        wait = 0;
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
        conn_serve(e, i, EPOLLIN);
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
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    e.arrivals_seed = static_cast<std::uint32_t>(t.tv_nsec) ^ static_cast<std::uint32_t>(getpid());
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
        if (e.promote_due)
            promote(e);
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
