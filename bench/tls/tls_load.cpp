// Load generator for the Modbus/TCP Security bench, on mbedTLS's client
// (bench only): threads of blocking clients, each counting what it got done
// until the time is up.
//
//   tls_load [-d DEPTH] [-n COUNT] [-p PID] MODE PORT CONNS SECONDS [CA CERT KEY]
//   MODE  tcp        requests on plain Modbus TCP, DEPTH outstanding per connection (1)
//         tls        the same inside TLS, after one handshake per connection
//         handshake  full handshakes (new session each), one request each
//         resume     handshakes resuming a session (ticket), one request each
// -n stops the handshake modes after COUNT handshakes in all (SECONDS is
// then the most it may take). Prints "MODE N per second (...)". In the
// request modes the SECONDS start once every connection is up (the
// handshakes are not counted in). -p adds the processor time process PID
// (the server) took meanwhile, per request or handshake counted:
// " PID US us per request".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "../proc_cpu.hpp"

namespace {

// Read holding registers 40001-40010.
constexpr unsigned char REQUEST[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
constexpr std::size_t REPLY = 7 + 2 + 20;

std::atomic<bool> running{true};
std::atomic<unsigned long> done{0}, failed{0};
std::atomic<int> up{0};  // request-mode connections ready to request
unsigned long limit = 0; // handshakes in all, 0 for as many as the time allows

mbedtls_entropy_context entropy;
mbedtls_ctr_drbg_context drbg;
mbedtls_ssl_config conf;
mbedtls_x509_crt ca, cert;
mbedtls_pk_context key;

// Receives read ahead, as a server would: the library asks for a record's
// header and then its body, which would be two receives a record.
struct ahead_t {
    mbedtls_net_context* net;
    std::size_t head = 0, len = 0;
    unsigned char buf[4096];
};

int ahead_recv(void* ctx, unsigned char* b, std::size_t n)
{
    auto& a = *static_cast<ahead_t*>(ctx);
    if (a.head == a.len) {
        int k = mbedtls_net_recv(a.net, a.buf, sizeof a.buf);
        if (k <= 0)
            return k;
        a.head = 0;
        a.len = static_cast<std::size_t>(k);
    }
    const std::size_t k = std::min(n, a.len - a.head);
    std::memcpy(b, a.buf + a.head, k);
    a.head += k;
    return static_cast<int>(k);
}

struct io {
    mbedtls_net_context net;
    ahead_t ahead{&net, 0, 0, {}};
    mbedtls_ssl_context* ssl = nullptr;
    int send(const unsigned char* b, std::size_t n)
    {
        return ssl ? mbedtls_ssl_write(ssl, b, n) : mbedtls_net_send(&net, b, n);
    }
    int recv(unsigned char* b, std::size_t n)
    {
        return ssl ? mbedtls_ssl_read(ssl, b, n) : mbedtls_net_recv(&net, b, n);
    }
};

bool exchange(io& c)
{
    if (c.send(REQUEST, sizeof REQUEST) != static_cast<int>(sizeof REQUEST))
        return false;
    unsigned char buf[300];
    std::size_t got = 0;
    while (got < REPLY) {
        int n = c.recv(buf + got, sizeof buf - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(io& c, const unsigned char* b, std::size_t n)
{
    while (n > 0) {
        int k = c.send(b, n);
        if (k <= 0)
            return false;
        b += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Keeps depth requests outstanding until the time is up: every reply that
// comes in is counted and sends one request more, all of a receive's in one
// write (one record over TLS).
constexpr int DEPTH_MAX = 64;
bool keep_requesting(io& c, int depth)
{
    unsigned char out[sizeof REQUEST * DEPTH_MAX];
    ++up;
    for (int i = 0; i < depth; ++i)
        std::memcpy(out + i * sizeof REQUEST, REQUEST, sizeof REQUEST);
    if (!send_all(c, out, depth * sizeof REQUEST))
        return false;
    unsigned char buf[REPLY * DEPTH_MAX];
    std::size_t have = 0;
    while (running) {
        int n = c.recv(buf + have, sizeof buf - have);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
        const std::size_t k = have / REPLY;
        have -= k * REPLY;
        std::memmove(buf, buf + k * REPLY, have);
        done += k;
        if (k > 0 && !send_all(c, out, k * sizeof REQUEST))
            return false;
    }
    return true;
}

// A handshake flight is several writes: without this, each waits for the
// peer's delayed acknowledgement.
void no_delay(io& c)
{
    int one = 1;
    setsockopt(c.net.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to port on the loopback from 127.0.0.(2 + source % 250): each
// client from an address of its own, as masters on hosts of their own are
// (the server caps handshakes from one address).
bool connect_from(io& c, const char* port, int source)
{
    mbedtls_net_init(&c.net);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    c.net.fd = fd;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(source % 250));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
           connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

bool open_tls(io& c, mbedtls_ssl_context& ssl, const char* port, int source, mbedtls_ssl_session* resume)
{
    if (!connect_from(c, port, source))
        return false;
    no_delay(c);
    mbedtls_ssl_init(&ssl);
    if (mbedtls_ssl_setup(&ssl, &conf) != 0 || mbedtls_ssl_set_hostname(&ssl, "localhost") != 0)
        return false;
    if (resume != nullptr && mbedtls_ssl_set_session(&ssl, resume) != 0)
        return false;
    mbedtls_ssl_set_bio(
        &ssl, &c.ahead,
        [](void* a, const unsigned char* b, std::size_t n) {
            return mbedtls_net_send(static_cast<ahead_t*>(a)->net, b, n);
        },
        ahead_recv, nullptr);
    c.ssl = &ssl;
    return mbedtls_ssl_handshake(&ssl) == 0;
}

void close_tls(io& c, mbedtls_ssl_context& ssl)
{
    mbedtls_ssl_close_notify(&ssl);
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&c.net);
    c.ssl = nullptr;
}

void client(const std::string& mode, const char* port, int depth, int source)
{
    if (mode == "tcp") {
        io c;
        mbedtls_net_init(&c.net);
        if (!connect_from(c, port, source)) {
            mbedtls_net_free(&c.net);
            ++failed;
            ++up;
            return;
        }
        no_delay(c);
        keep_requesting(c, depth);
        mbedtls_net_free(&c.net);
        return;
    }
    if (mode == "tls") {
        io c;
        mbedtls_ssl_context ssl;
        if (open_tls(c, ssl, port, source, nullptr)) {
            keep_requesting(c, depth);
        } else {
            ++failed;
            ++up;
        }
        close_tls(c, ssl);
        return;
    }
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    bool have_session = false;
    while (running && (limit == 0 || done < limit)) {
        io c;
        mbedtls_ssl_context ssl;
        bool ok = open_tls(c, ssl, port, source, mode == "resume" && have_session ? &session : nullptr) && exchange(c);
        if (ok && mode == "resume" && !have_session)
            have_session = mbedtls_ssl_get_session(&ssl, &session) == 0;
        close_tls(c, ssl);
        ok ? ++done : ++failed;
    }
    mbedtls_ssl_session_free(&session);
}

} // namespace

int main(int argc, char** argv)
{
    int depth = 1;
    long pid = 0;
    for (; argc > 2 && argv[1][0] == '-'; argc -= 2, argv += 2) {
        if (std::string(argv[1]) == "-d")
            depth = std::atoi(argv[2]);
        else if (std::string(argv[1]) == "-n")
            limit = std::strtoul(argv[2], nullptr, 10);
        else if (std::string(argv[1]) == "-p")
            pid = std::atol(argv[2]);
        else
            depth = 0;
    }
    if (argc < 5 || (std::string(argv[1]) != "tcp" && argc < 8) || depth < 1 || depth > DEPTH_MAX) {
        std::fprintf(stderr, "usage: tls_load [-d DEPTH] [-n COUNT] [-p PID] tcp|tls|handshake|resume PORT CONNS "
                             "SECONDS [CA CERT KEY]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* port = argv[2];
    const int conns = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    if (mode != "tcp") {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
            mbedtls_x509_crt_parse_file(&ca, argv[5]) != 0 || mbedtls_x509_crt_parse_file(&cert, argv[6]) != 0 ||
            mbedtls_pk_parse_keyfile(&key, argv[7], nullptr) != 0 ||
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
            mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0) {
            std::fprintf(stderr, "tls_load: credentials\n");
            return 1;
        }
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_session_tickets(&conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back(client, mode, port, depth, i);
    const bool requests = mode == "tcp" || mode == "tls";
    while (requests && up < conns)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    const unsigned long first = done;
    const double cpu_first = pid != 0 ? proc_cpu_seconds(pid) : 0;
    const auto until = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until && (limit == 0 || done < limit))
        std::this_thread::sleep_for(std::chrono::milliseconds(limit == 0 ? 100 : 5));
    const unsigned long n = done - first;
    const double cpu = pid != 0 ? proc_cpu_seconds(pid) - cpu_first : 0;
    running = false;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads)
        t.join();
    std::printf("%s %.0f per second (%lu in %.1f s, %lu failed)", mode.c_str(), n / elapsed, n, elapsed, failed.load());
    if (pid != 0 && n != 0)
        std::printf(" %ld %.2f us per request", pid, cpu * 1e6 / static_cast<double>(n));
    std::printf("\n");
    return failed > static_cast<unsigned long>(n) ? 1 : 0;
}
