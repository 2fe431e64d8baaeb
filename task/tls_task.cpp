// Modbus/TCP Security server: the connection engine (task/tcp_engine) with
// a TLS transport, one thread, one epoll set over the listening socket and
// the table of TLS connections. Each slot has a TLS context of its own, set
// up at its first use and reset between clients; the transport turns
// records into bytes and back, so that the MBAP framing, reply building and
// backpressure are port 502's, with the role check of task/tls_roles in
// front of the PDU processor. The set-up is task/tls_setup's; the
// library's memory is the static pool of task/tls_pool.
#include "task/tls_task.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
// mbedtls_ssl_flush_output: the library's own output held, sent on.
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509.h>

#include "common/console.hpp"
#include "common/device_id.hpp"
#include "common/modbus.hpp"
#include "drivers/board.hpp"
#include "task/tcp_engine.hpp"
#include "task/tls_pool.hpp"
#include "task/tls_setup.hpp"

namespace {

constexpr std::size_t SLOTS = TLS_MAX_CONN + TLS_MAX_HANDSHAKES;
// Connections are taken from the queue at once into the lobby; the queue
// is for a moment's flood, so that a master's connection among it is not
// dropped (and retried only a second later).
constexpr int LISTEN_BACKLOG = 128;

// Everything below is touched by the TLS thread only; the library's memory
// is the pool's, which has its own lock.
constinit std::array<engine_slot_t, SLOTS> slots{};
constinit std::array<place_t, SLOTS> places{};
// Newcomers yet to send their first bytes, and connections closing: a
// descriptor and a timer each, no TLS context.
constinit std::array<lobby_t, TLS_LOBBY> lobby{};
// The role of each slot's session: the TLS role index, -1 none.
constinit std::array<int, SLOTS> roles{};
constinit std::array<tcp_rx_t, SLOTS> inputs{};
constinit std::array<std::array<std::uint8_t, TCP_OUT_SIZE>, SLOTS> kept{};
constinit std::array<std::uint16_t, SLOTS> free_slots{};
constinit std::array<mbedtls_ssl_context, SLOTS> sessions{};
constinit std::array<bool, SLOTS> set_up{};

// The library reads a record in two asks, its 5-byte header and then its
// body, and each ask would be a receive of its own. A slot's socket is read
// ahead instead, as much as this holds, and the asks are served from here:
// a record that came whole (a master's requests, a handshake flight) costs
// one receive. An ask of this size or more, the rest of a long record, goes
// straight to the library's buffer.
constexpr std::size_t AHEAD_SIZE = 1024;
struct ahead_t {
    std::uint16_t head; // served so far
    std::uint16_t len;  // received
    std::array<std::uint8_t, AHEAD_SIZE> buf;
};
constinit std::array<ahead_t, SLOTS> ahead{};

// ---- the library's view of a socket

int bio_send(void* ctx, const unsigned char* buf, std::size_t len)
{
    const int fd = static_cast<engine_slot_t*>(ctx)->fd;
    ssize_t n;
    do
        n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int socket_recv(int fd, unsigned char* buf, std::size_t len)
{
    ssize_t n;
    do
        n = recv(fd, buf, len, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

// What the socket had, through the slot's read-ahead. The library is told
// to wait (WANT_READ) only when nothing is held here.
int bio_recv(void* ctx, unsigned char* buf, std::size_t len)
{
    auto* s = static_cast<engine_slot_t*>(ctx);
    ahead_t& a = ahead[static_cast<std::size_t>(s - slots.data())];
    if (a.head == a.len) {
        if (len >= a.buf.size())
            return socket_recv(s->fd, buf, len);
        const int n = socket_recv(s->fd, a.buf.data(), a.buf.size());
        if (n <= 0)
            return n;
        a.head = 0;
        a.len = static_cast<std::uint16_t>(n);
    }
    const std::size_t k = std::min<std::size_t>(len, a.len - a.head);
    std::memcpy(buf, a.buf.data() + a.head, k);
    a.head = static_cast<std::uint16_t>(a.head + k);
    return static_cast<int>(k);
}

bool ahead_held(std::size_t i)
{
    return ahead[i].head != ahead[i].len;
}

// One of the library's steps on slot i, taken again while it stops to wait
// for the socket having used some, not all, of what is held ahead: a record
// without data for the caller (an empty one, a warning alert, a handshake
// message) may end a step while more is held, which the socket no longer
// shows. Each turn takes from what is held, so this ends.
template <typename Step>
int past_held(std::size_t i, Step step)
{
    for (;;) {
        const std::uint16_t before = ahead[i].head;
        const int rc = step();
        if (rc != MBEDTLS_ERR_SSL_WANT_READ || !ahead_held(i) || ahead[i].head == before)
            return rc;
    }
}

// ---- the transport

// What the library takes while it works for slot i is charged to the slot
// (task/tls_pool's quota): a client that makes it parse without end runs
// out of its own memory, never of another's.
static_assert(SLOTS <= TLS_POOL_OWNERS, "every slot has a quota of the pool");
struct charged_to {
    explicit charged_to(std::size_t i) { tls_pool_charge(i); }
    ~charged_to() { tls_pool_charge(TLS_POOL_SERVER); }
    charged_to(const charged_to&) = delete;
    charged_to& operator=(const charged_to&) = delete;
};

bool tls_open(std::size_t i)
{
    const charged_to charge(i);
    mbedtls_ssl_context& ssl = sessions[i];
    roles[i] = -1;
    if (!set_up[i]) {
        // A context whose set-up failed is freed and marked so: it is never
        // reset or used until a later open sets it up anew.
        mbedtls_ssl_init(&ssl);
        if (mbedtls_ssl_setup(&ssl, &tls_config()) != 0) {
            mbedtls_ssl_free(&ssl);
            return false;
        }
        set_up[i] = true;
    }
    ahead[i].head = 0;
    ahead[i].len = 0;
    mbedtls_ssl_set_bio(&ssl, &slots[i], bio_send, bio_recv, nullptr);
    return true;
}

handshake_t tls_handshake(std::size_t i, int& state, rank_t& rank)
{
    const charged_to charge(i);
    mbedtls_ssl_context& ssl = sessions[i];
    const std::size_t over_quota = tls_pool_stats().over_quota;
    const int rc = past_held(i, [&] { return mbedtls_ssl_handshake(&ssl); });
    state = ssl.state;
    // Out of its own quota: what the client sent costs more than any
    // honest one (a chain dear to parse), a failed handshake.
    if (rc != 0 && tls_pool_stats().over_quota != over_quota)
        return handshake_t::failed;
    if (rc == MBEDTLS_ERR_SSL_WANT_READ)
        return handshake_t::want_read;
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return handshake_t::want_write;
    if (rc == MBEDTLS_ERR_SSL_ALLOC_FAILED || rc == MBEDTLS_ERR_X509_ALLOC_FAILED ||
        rc == MBEDTLS_ERR_MPI_ALLOC_FAILED || rc == MBEDTLS_ERR_ECP_ALLOC_FAILED || rc == MBEDTLS_ERR_PK_ALLOC_FAILED)
        return handshake_t::no_memory;
    // A client's chain in a record longer than the record buffer is beyond
    // the limits: refused as the verification refuses a long one, with an
    // alert (the library gives up on such a record without one).
    if ((rc == MBEDTLS_ERR_SSL_BAD_INPUT_DATA || rc == MBEDTLS_ERR_SSL_INVALID_RECORD) &&
        ssl.state == MBEDTLS_SSL_CLIENT_CERTIFICATE) {
        (void)mbedtls_ssl_send_alert_message(&ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED);
        // The rest of the client's flight, what has come of it, is read and
        // dropped (at most a record's worth and its followers): a socket
        // closed on unread input resets the connection, and the client
        // would lose the alert.
        for (int k = 0; k < 24; ++k)
            if (socket_recv(slots[i].fd, ahead[i].buf.data(), ahead[i].buf.size()) <= 0)
                break;
    }
    if (rc != 0)
        return handshake_t::failed;
    // A resumed session's certificate is the one of the session it resumes.
    roles[i] = tls_peer_role(ssl);
    const tls_access_t access = tls_role_access(tls_rules(), roles[i]);
    rank = access.write ? rank_t::writer : access.read ? rank_t::reader : rank_t::none;
    return handshake_t::done;
}

ssize_t tls_recv(std::size_t i, std::span<std::uint8_t> room)
{
    const charged_to charge(i);
    // Output of the library's own first (an alert, a ticket): a read that
    // needs it sent waits for room to write, and is tried again then.
    if (sessions[i].out_left != 0) {
        const int f = mbedtls_ssl_flush_output(&sessions[i]);
        if (f == MBEDTLS_ERR_SSL_WANT_WRITE)
            return ENGINE_WANT_WRITE;
        if (f != 0)
            return -1;
    }
    const int n = past_held(i, [&] { return mbedtls_ssl_read(&sessions[i], room.data(), room.size()); });
    if (n > 0)
        return n;
    if (n == MBEDTLS_ERR_SSL_WANT_READ)
        return 0;
    if (n == MBEDTLS_ERR_SSL_WANT_WRITE)
        return ENGINE_WANT_WRITE;
    return -1; // 0 and close-notify: the master has gone
}

ssize_t tls_send(std::size_t i, std::span<const std::uint8_t> bytes)
{
    const charged_to charge(i);
    const int n = mbedtls_ssl_write(&sessions[i], bytes.data(), bytes.size());
    if (n >= 0)
        return n;
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    return -1;
}

bool tls_pending(std::size_t i)
{
    return mbedtls_ssl_get_bytes_avail(&sessions[i]) != 0 || mbedtls_ssl_check_pending(&sessions[i]) != 0 ||
           ahead_held(i);
}

void tls_close(std::size_t i, bool goodbye)
{
    const charged_to charge(i);
    mbedtls_ssl_context& ssl = sessions[i];
    if (!set_up[i])
        return;
    // The goodbye goes after what is pending: the library sends the alert
    // only once its earlier output is out, so a first call may only flush.
    if (goodbye && (ssl.out_left == 0 || mbedtls_ssl_flush_output(&ssl) == 0))
        (void)mbedtls_ssl_close_notify(&ssl);
    // The context and its record buffers are kept for the slot's next
    // client; should the reset fail, the next one sets up afresh.
    if (mbedtls_ssl_session_reset(&ssl) != 0) {
        mbedtls_ssl_free(&ssl);
        set_up[i] = false;
    }
}

std::uint16_t answer_by_role(const void* who, std::span<const std::uint8_t> command, std::span<std::uint8_t> ack);

constexpr engine_transport_t TLS = {
    .open = tls_open,
    .handshake = tls_handshake,
    .recv = tls_recv,
    .send = tls_send,
    .pending = tls_pending,
    .close = tls_close,
    .answer = answer_by_role,
};

constinit engine_t engine{
    .name = "modbus tls",
    .transport = &TLS,
    .slots = slots,
    .places = places,
    .inputs = inputs,
    .kept = kept,
    .free_slots = free_slots,
    .lobby = lobby,
    .max_sessions = TLS_MAX_CONN,
    .max_handshakes = TLS_MAX_HANDSHAKES,
    .per_source = TLS_HANDSHAKES_PER_SOURCE,
    .stall_ms = TLS_STALL_MS,
    .handshake_ms = TLS_HANDSHAKE_MS,
};

// ---- requests of a TLS master: its role first, then the PDU processor

std::uint16_t answer_by_role(const void* who, std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    if (tls_permits(tls_rules(), roles[engine_slot_of(engine, who)], command))
        return command[1] == FC_ENCAPSULATED ? modbus_device_id(command, ack) : modbus_data(command, ack);
    // Refused by the role: the exception Modbus/TCP Security prescribes,
    // Illegal Function, on this port only.
    engine_refused(engine, refusal_t::role);
    ack[0] = command[0];
    ack[1] = static_cast<std::uint8_t>(command[1] | 0x80);
    ack[2] = 0x01;
    return 3;
}

int open_listener(std::uint16_t port)
{
    bool ipv4_only = false;
    int fd = board_tls_socket(port, ipv4_only);
    if (fd >= 0 && listen(fd, LISTEN_BACKLOG) == 0)
        return fd;
    console::printf("modbus tls off: port %u: %s\n", port, std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

engine_t& tls_engine()
{
    return engine;
}

void* modbus_tls_task(void*)
{
    if (board_tls_port() == 0)
        return nullptr; // off, as board_init said
    if (!tls_setup())
        return nullptr;
    const std::uint16_t port = board_tls_port();
    engine.listen_fd = open_listener(port);
    if (engine.listen_fd < 0)
        return nullptr;
    if (!engine_setup(engine)) {
        console::printf("modbus tls off: epoll: %s\n", std::strerror(errno));
        close(engine.listen_fd);
        return nullptr;
    }
    const tls_rules_t& rules = tls_rules();
    console::printf("modbus tls on port %u: %zu roles, %zu rules, pool %zu of %zu KiB in use\n", port, rules.role_count,
                    rules.rule_count, tls_pool_stats().in_use / 1024, TLS_POOL_SIZE / 1024);
    engine_run(engine);
}
