// Modbus/TCP Security server: one thread, one epoll set over the listening
// socket and a small fixed table of TLS connections. Each connection is a
// TLS session over a non-blocking socket; the MBAP framing, reply building
// and backpressure inside it are port 502's (task/tcp_conn), with the role
// check of task/tls_roles in front of the PDU processor. The credentials and
// the rules are read once, at start; the library's memory is the static pool
// of task/tls_pool.
#include "task/tls_task.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include "common/device_id.hpp"
#include "common/modbus.hpp"
#include "drivers/board.hpp"
#include "task/tcp_conn.hpp"
#include "task/tls_pool.hpp"
#include "task/tls_roles.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 10;
constexpr int EPOLL_SIZE = 16;
constexpr int ACCEPT_BURST = 8;
// Out of descriptors or memory: how long new clients wait in the queue.
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr std::uint64_t LISTEN_TAG = ~std::uint64_t{0};
// Rounds of reading and answering one connection in one go; a connection
// with more to do waits for the others' turn.
constexpr int ROUNDS_PER_TURN = 16;
// Largest credentials file: a CA bundle of a few dozen certificates.
constexpr std::size_t CRED_FILE_MAX = 65536;
// A session ticket lets a client resume without a new handshake for this
// long; its certificate was verified when the session began.
constexpr std::uint32_t TICKET_LIFETIME_S = 3600;

// Forward secrecy (ephemeral ECDH) and authenticated encryption only.
constexpr std::array<int, 7> CIPHERSUITES = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};

// Key exchange groups, fastest first: the library's own order starts with
// P-521, several times the cost of P-256 for no need of this protocol.
constexpr std::array<mbedtls_ecp_group_id, 4> CURVES = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                                        MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};

enum class conn_state_t { free, handshake, open };

struct tls_slot_t {
    int fd;
    std::uint32_t gen; // tells a stale event from the slot's next user
    conn_state_t state;
    bool again;        // stopped with work left: served again before waiting
    timespec deadline; // end of the handshake
    timespec progress; // the handshake's last step
    std::uint32_t events;
    int role; // index into rules, -1: none (may do nothing)
};

// Everything below is touched by the TLS thread only; the library's memory
// is the pool's, which has its own lock.
constinit int listen_fd = -1;
constinit int epoll_fd = -1;
constinit bool accept_paused = false;
constinit timespec accept_resume{};
constinit std::array<tls_slot_t, TLS_MAX_CONN> slots{};
constinit std::array<tcp_conn_t, TLS_MAX_CONN> conns{};
constinit std::array<mbedtls_ssl_context, TLS_MAX_CONN> sessions{};
constinit std::array<epoll_event, EPOLL_SIZE> events{};

constinit mbedtls_entropy_context entropy{};
constinit mbedtls_ctr_drbg_context drbg{};
constinit mbedtls_ssl_config conf{};
constinit mbedtls_ssl_ticket_context tickets{};
constinit mbedtls_x509_crt ca_chain{};
constinit mbedtls_x509_crt own_cert{};
constinit mbedtls_pk_context own_key{};
constinit tls_rules_t rules{};
constinit std::array<unsigned char, CRED_FILE_MAX + 1> file_buf{};
constinit std::array<char, 128> err_text{};
// A console line's reason, when it names more than one thing.
constinit std::array<char, 2 * PATH_MAX> reason{};

const char* CA_PATH = "/etc/gateway/tls/ca.crt";
const char* CERT_PATH = "/etc/gateway/tls/server.crt";
const char* KEY_PATH = "/etc/gateway/tls/server.key";
const char* RULES_PATH = "/etc/gateway/tls/roles.conf";

const char* tls_error(int rc)
{
    mbedtls_strerror(rc, err_text.data(), err_text.size());
    return err_text.data();
}

// The library's verification flags as one line: "reason; reason".
const char* verify_text(std::uint32_t flags)
{
    int n = mbedtls_x509_crt_verify_info(err_text.data(), err_text.size(), "", flags);
    for (int i = 0; i < n; ++i)
        if (err_text[static_cast<std::size_t>(i)] == '\n')
            err_text[static_cast<std::size_t>(i)] = i == n - 1 ? '\0' : ';';
    return err_text.data();
}

bool exists(const char* device)
{
    return access(board_path(device), F_OK) == 0;
}

// Reads a whole file into file_buf, NUL-terminated; its length, or -1 with a
// console line naming the file.
long read_whole(const char* device)
{
    const char* path = board_path(device);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("modbus tls off: %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, file_buf.data() + len, file_buf.size() - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::printf("modbus tls off: %s: %s\n", path, std::strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        len += static_cast<std::size_t>(n);
        if (len == file_buf.size()) {
            std::snprintf(reason.data(), reason.size(), "larger than %zu bytes", CRED_FILE_MAX);
            std::printf("modbus tls off: %s: %s\n", path, reason.data());
            close(fd);
            return -1;
        }
    }
    close(fd);
    file_buf[len] = 0;
    return static_cast<long>(len);
}

// PEM text is handed over with its terminating NUL, DER as it is.
std::size_t parse_len(long len)
{
    std::string_view text(reinterpret_cast<const char*>(file_buf.data()), static_cast<std::size_t>(len));
    return text.find("-----BEGIN") != std::string_view::npos ? static_cast<std::size_t>(len) + 1
                                                             : static_cast<std::size_t>(len);
}

bool load_certs(const char* device, mbedtls_x509_crt& crt)
{
    long len = read_whole(device);
    if (len < 0)
        return false;
    int rc = mbedtls_x509_crt_parse(&crt, file_buf.data(), parse_len(len));
    // A positive result counts certificates of a bundle that could not be
    // parsed: the file is not what it should be.
    if (rc != 0) {
        std::printf("modbus tls off: %s: %s\n", board_path(device),
                    rc > 0 ? "holds certificates that cannot be parsed" : tls_error(rc));
        return false;
    }
    return true;
}

bool load_credentials()
{
    const bool any = exists(CA_PATH) || exists(CERT_PATH) || exists(KEY_PATH);
    if (!any) {
        // The directory: the CA file's path without its name.
        std::string_view dir = board_path(CA_PATH);
        dir.remove_suffix(std::string_view("ca.crt").size());
        std::printf("modbus tls off: no credentials in %.*s\n", static_cast<int>(dir.size()), dir.data());
        return false;
    }
    mbedtls_x509_crt_init(&ca_chain);
    mbedtls_x509_crt_init(&own_cert);
    mbedtls_pk_init(&own_key);
    if (!load_certs(CA_PATH, ca_chain) || !load_certs(CERT_PATH, own_cert))
        return false;
    long len = read_whole(KEY_PATH);
    if (len < 0)
        return false;
    int rc = mbedtls_pk_parse_key(&own_key, file_buf.data(), parse_len(len), nullptr, 0);
    mbedtls_platform_zeroize(file_buf.data(), file_buf.size());
    if (rc != 0) {
        std::printf("modbus tls off: %s: %s\n", board_path(KEY_PATH), tls_error(rc));
        return false;
    }
    if (mbedtls_pk_check_pair(&own_cert.pk, &own_key) != 0) {
        std::snprintf(reason.data(), reason.size(), "does not match %s", board_path(CERT_PATH));
        std::printf("modbus tls off: %s: %s\n", board_path(KEY_PATH), reason.data());
        return false;
    }
    // The server's own certificate must chain to a CA it trusts, as a
    // client's must: a mix-up of files shows here, not at every client. Its
    // dates are only reported: a board may start with its clock wrong, and
    // the clients judge the server's dates by their own clocks.
    std::uint32_t flags = 0;
    (void)mbedtls_x509_crt_verify(&own_cert, &ca_chain, nullptr, nullptr, &flags, nullptr, nullptr);
    constexpr std::uint32_t DATES = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
    if ((flags & ~DATES) != 0) {
        std::snprintf(reason.data(), reason.size(), "not verified by %s: %s", board_path(CA_PATH),
                      verify_text(flags & ~DATES));
        std::printf("modbus tls off: %s: %s\n", board_path(CERT_PATH), reason.data());
        return false;
    }
    if (flags != 0)
        std::printf("modbus tls: %s: %s by the board's clock\n", board_path(CERT_PATH),
                    (flags & MBEDTLS_X509_BADCERT_EXPIRED) ? "expired" : "not valid yet");
    return true;
}

bool load_rules()
{
    if (!exists(RULES_PATH)) {
        std::printf("modbus tls: no %s, every request is refused\n", board_path(RULES_PATH));
        return true;
    }
    long len = read_whole(RULES_PATH);
    if (len < 0)
        return false;
    tls_rules_error_t err{};
    if (!tls_rules_parse(
            std::string_view(reinterpret_cast<const char*>(file_buf.data()), static_cast<std::size_t>(len)), rules,
            err)) {
        if (err.line != 0)
            std::printf("modbus tls off: %s line %u: %s\n", board_path(RULES_PATH), err.line, err.reason);
        else
            std::printf("modbus tls off: %s: %s\n", board_path(RULES_PATH), err.reason);
        return false;
    }
    return true;
}

bool setup_tls()
{
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_ticket_init(&tickets);
    constexpr std::string_view PERSONAL = "gateway modbus tls";
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char*>(PERSONAL.data()), PERSONAL.size());
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0)
        rc = mbedtls_ssl_conf_own_cert(&conf, &own_cert, &own_key);
    if (rc == 0)
        rc = mbedtls_ssl_ticket_setup(&tickets, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_CIPHER_AES_256_GCM,
                                      TICKET_LIFETIME_S);
    if (rc != 0) {
        std::printf("modbus tls off: %s\n", tls_error(rc));
        return false;
    }
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca_chain, nullptr);
    mbedtls_ssl_conf_ciphersuites(&conf, CIPHERSUITES.data());
    mbedtls_ssl_conf_curves(&conf, CURVES.data());
    // TLS 1.2; the library as Debian builds it has no TLS 1.3.
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_renegotiation(&conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    mbedtls_ssl_conf_legacy_renegotiation(&conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
    mbedtls_ssl_conf_session_tickets_cb(&conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse, &tickets);
    return true;
}

// ---- the library's view of a socket

int bio_send(void* ctx, const unsigned char* buf, std::size_t len)
{
    const int fd = static_cast<tls_slot_t*>(ctx)->fd;
    ssize_t n;
    do
        n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, std::size_t len)
{
    const int fd = static_cast<tls_slot_t*>(ctx)->fd;
    ssize_t n;
    do
        n = recv(fd, buf, len, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

// ---- requests of a TLS master: its role first, then the PDU processor

std::uint16_t answer_by_role(const void* who, std::span<const std::uint8_t> command, std::span<std::uint8_t> ack)
{
    const auto& s = *static_cast<const tls_slot_t*>(who);
    if (tls_permits(rules, s.role, command))
        return command[1] == FC_ENCAPSULATED ? modbus_device_id(command, ack) : modbus_data(command, ack);
    // Refused by the role: the exception Modbus/TCP Security prescribes,
    // Illegal Function, on this port only.
    ack[0] = command[0];
    ack[1] = static_cast<std::uint8_t>(command[1] | 0x80);
    ack[2] = 0x01;
    return 3;
}

int peer_role(const mbedtls_ssl_context& ssl)
{
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl);
    if (peer == nullptr || peer->v3_ext.p == nullptr)
        return -1;
    std::string_view role;
    if (tls_role_from_extensions(std::span(peer->v3_ext.p, peer->v3_ext.len), role) != role_ext_t::found)
        return -1;
    return tls_role_index(rules, role);
}

// ---- the connection table

timespec now_plus(int ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

std::int64_t ms_until(const timespec& t)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::int64_t>(t.tv_sec) - now.tv_sec) * 1000 + (t.tv_nsec - now.tv_nsec) / 1000000L;
}

std::uint64_t tag(std::size_t i)
{
    return std::uint64_t{slots[i].gen} << 32 | i;
}

void conn_close(std::size_t i)
{
    tls_slot_t& s = slots[i];
    if (s.state == conn_state_t::open)
        (void)mbedtls_ssl_close_notify(&sessions[i]);
    mbedtls_ssl_free(&sessions[i]);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = 0;
    s.state = conn_state_t::free;
    s.again = false;
    ++s.gen;
}

// A newcomer to a full table takes the place of a handshake that has made
// no progress for TLS_STALL_MS, the one stalled longest; otherwise it is
// closed at once. Unlike port 502, a connection still in a timely handshake
// is never pushed out (a burst of more clients than slots would otherwise
// evict each other's handshakes for ever), nor is an authenticated master:
// who has not shown a certificate yet cannot displace one who has.
bool evict_stalled()
{
    std::size_t victim = TLS_MAX_CONN;
    std::int64_t idlest = -TLS_STALL_MS;
    for (std::size_t i = 0; i < TLS_MAX_CONN; ++i) {
        if (slots[i].state != conn_state_t::handshake)
            continue;
        const std::int64_t left = ms_until(slots[i].progress);
        if (left <= idlest) {
            idlest = left;
            victim = i;
        }
    }
    if (victim == TLS_MAX_CONN)
        return false;
    conn_close(victim);
    return true;
}

std::size_t free_slot()
{
    std::size_t i = 0;
    while (i < TLS_MAX_CONN && slots[i].state != conn_state_t::free)
        ++i;
    return i;
}

bool conn_want(std::size_t i, std::uint32_t want)
{
    tls_slot_t& s = slots[i];
    if (s.events == want)
        return true;
    epoll_event ev{want, {.u64 = tag(i)}};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s.fd, &ev) != 0)
        return false;
    s.events = want;
    return true;
}

// Waits for what the library asked for; false when the connection is done.
bool wait_for(std::size_t i, int rc)
{
    if (rc == MBEDTLS_ERR_SSL_WANT_READ)
        return conn_want(i, EPOLLIN | EPOLLERR);
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return conn_want(i, EPOLLOUT | EPOLLERR);
    return false;
}

// Sends pending replies and reads and answers requests until the socket or
// the library has to wait, with the same order and backpressure as port
// 502: no request is read while a reply is still going out.
void conn_serve(std::size_t i)
{
    tls_slot_t& s = slots[i];
    tcp_conn_t& c = conns[i];
    s.again = false;
    for (int round = 0; round < ROUNDS_PER_TURN; ++round) {
        std::span<const std::uint8_t> out = tcp_tx_pending(c);
        if (!out.empty()) {
            int n = mbedtls_ssl_write(&sessions[i], out.data(), out.size());
            if (n <= 0) {
                if (!wait_for(i, n))
                    conn_close(i);
                return;
            }
            tcp_sent(c, static_cast<std::size_t>(n));
            continue;
        }
        if (c.broken) {
            conn_close(i);
            return;
        }
        std::span<std::uint8_t> room = tcp_rx_room(c);
        int n = mbedtls_ssl_read(&sessions[i], room.data(), room.size());
        if (n <= 0) {
            // 0 and close-notify: the master has gone.
            if (!wait_for(i, n))
                conn_close(i);
            return;
        }
        tcp_received(c, static_cast<std::size_t>(n));
    }
    s.again = true;
}

void conn_step(std::size_t i)
{
    tls_slot_t& s = slots[i];
    if (s.state == conn_state_t::handshake) {
        s.progress = now_plus(0);
        int rc = mbedtls_ssl_handshake(&sessions[i]);
        if (rc != 0) {
            if (!wait_for(i, rc))
                conn_close(i);
            return;
        }
        s.state = conn_state_t::open;
        s.role = peer_role(sessions[i]);
    }
    conn_serve(i);
}

void conn_accept()
{
    for (int k = 0; k < ACCEPT_BURST; ++k) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the queue waits rather than
                // the loop spinning on it.
                epoll_event ev{0, {.u64 = LISTEN_TAG}};
                epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
                accept_resume = now_plus(ACCEPT_PAUSE_MS);
                accept_paused = true;
            }
            return;
        }
        if (fd == 0) {
            close(fd);
            continue;
        }
        std::size_t i = free_slot();
        if (i == TLS_MAX_CONN && evict_stalled())
            i = free_slot();
        if (i == TLS_MAX_CONN) {
            close(fd);
            continue;
        }
        tls_slot_t& s = slots[i];
        s.fd = fd;
        s.state = conn_state_t::handshake;
        s.again = false;
        s.deadline = now_plus(TLS_HANDSHAKE_MS);
        s.progress = now_plus(0);
        s.events = EPOLLIN | EPOLLERR;
        s.role = -1;
        tcp_conn_reset(conns[i]);
        conns[i].answer = answer_by_role;
        conns[i].who = &s;
        mbedtls_ssl_init(&sessions[i]);
        epoll_event ev{s.events, {.u64 = tag(i)}};
        if (mbedtls_ssl_setup(&sessions[i], &conf) != 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            mbedtls_ssl_free(&sessions[i]);
            close(fd);
            s.fd = 0;
            s.state = conn_state_t::free;
            ++s.gen;
            continue;
        }
        mbedtls_ssl_set_bio(&sessions[i], &s, bio_send, bio_recv, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

void conn_event(const epoll_event& ev)
{
    auto i = static_cast<std::size_t>(ev.data.u64 & 0xFFFFFFFFU);
    if (i >= TLS_MAX_CONN || slots[i].state == conn_state_t::free || tag(i) != ev.data.u64)
        return; // closed earlier in this round
    if ((ev.events & (EPOLLIN | EPOLLOUT)) == 0)
        conn_close(i);
    else
        conn_step(i);
}

// Closes handshakes past their time; milliseconds until the next one ends,
// 0 when a connection has work left, -1 for none.
int sweep()
{
    std::int64_t wait = -1;
    if (accept_paused) {
        wait = ms_until(accept_resume);
        if (wait <= 0) {
            epoll_event ev{EPOLLIN, {.u64 = LISTEN_TAG}};
            epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
            accept_paused = false;
            wait = -1;
        }
    }
    for (std::size_t i = 0; i < TLS_MAX_CONN; ++i) {
        if (slots[i].again)
            return 0;
        if (slots[i].state != conn_state_t::handshake)
            continue;
        std::int64_t left = ms_until(slots[i].deadline);
        if (left <= 0) {
            conn_close(i);
            continue;
        }
        if (wait < 0 || left < wait)
            wait = left;
    }
    return static_cast<int>(wait);
}

int open_listener(std::uint16_t port)
{
    bool ipv4_only = false;
    int fd = board_tls_socket(port, ipv4_only);
    if (fd >= 0 && listen(fd, LISTEN_BACKLOG) == 0)
        return fd;
    std::printf("modbus tls off: port %u: %s\n", port, std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

// The library's clock (see task/tls_pool.hpp): the board's, so certificate
// dates are judged by the time the gateway keeps and masters set.
extern "C" {
#if GATEWAY_TLS_LIB_TIME32
// The library was built with a 32-bit time_t; read as unsigned, its seconds
// last until 2106, and the board's 64-bit clock is passed on that way.
std::int32_t gw_tls_time(std::int32_t* t)
{
    const auto now = static_cast<std::int32_t>(static_cast<std::uint32_t>(board_time()));
    if (t != nullptr)
        *t = now;
    return now;
}

std::tm* gw_tls_gmtime_r(const std::int32_t* t, std::tm* out)
{
    const std::time_t full = static_cast<std::uint32_t>(*t);
    return gmtime_r(&full, out);
}
#else
std::time_t gw_tls_time(std::time_t* t)
{
    const std::time_t now = board_time();
    if (t != nullptr)
        *t = now;
    return now;
}

std::tm* gw_tls_gmtime_r(const std::time_t* t, std::tm* out)
{
    return gmtime_r(t, out);
}
#endif
}

void* modbus_tls_task(void*)
{
    if (board_tls_port() == 0)
        return nullptr; // off, as board_init said
    if (!load_credentials() || !load_rules() || !setup_tls())
        return nullptr;
    const std::uint16_t port = board_tls_port();
    listen_fd = open_listener(port);
    if (listen_fd < 0)
        return nullptr;
    epoll_fd = epoll_create(EPOLL_SIZE);
    if (epoll_fd <= 0) {
        std::printf("modbus tls off: epoll: %s\n", std::strerror(errno));
        close(listen_fd);
        return nullptr;
    }
    epoll_event lev{EPOLLIN, {.u64 = LISTEN_TAG}};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &lev);
    std::printf("modbus tls on port %u: %zu roles, %zu rules, pool %zu of %zu KiB in use\n", port, rules.role_count,
                rules.rule_count, tls_pool_stats().in_use / 1024, TLS_POOL_SIZE / 1024);

    for (;;) {
        int n = epoll_wait(epoll_fd, events.data(), EPOLL_SIZE, sweep());
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u64 == LISTEN_TAG)
                conn_accept();
            else
                conn_event(events[k]);
        }
        for (std::size_t i = 0; i < TLS_MAX_CONN; ++i)
            if (slots[i].again)
                conn_serve(i);
    }
}
