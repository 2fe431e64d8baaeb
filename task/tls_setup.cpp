// The TLS server's set-up: credentials, rules and the library's
// configuration, read once at start (see task/tls_setup.hpp).
#include "task/tls_setup.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <string_view>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include "common/console.hpp"
#include "drivers/board.hpp"
#include "task/tls_clock.hpp"

namespace {

// Largest credentials file: a CA bundle of a few dozen certificates.
constexpr std::size_t CRED_FILE_MAX = 65536;
// A session ticket lets a client resume without a new handshake for this
// long; its certificate was verified when the session began.
constexpr std::uint32_t TICKET_LIFETIME_S = 3600;

// In the gateway's order of preference, which the server applies to what
// the client offers: every record is sealed and opened with the suite's
// cipher, and with the TLS library as built ChaCha20-Poly1305 costs least
// per record, far least on the board's processor, which has no AES
// instructions (a reply record of eight 10-register reads: about 13,700
// ARMv7 instructions against 34,000 for AES-128-GCM and 39,000 for
// AES-256-GCM; on x86-64 with AES instructions still about a third less
// time than AES-256-GCM). AES-128-GCM comes before AES-256-GCM for the same
// reason; all of them are authenticated encryption with forward secrecy.
constexpr std::array<int, 7> CIPHERSUITES = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    0,
};

// Key exchange groups, fastest first: the library's own order starts with
// P-521, several times the cost of P-256 for no need of this protocol.
constexpr std::array<mbedtls_ecp_group_id, 4> CURVES = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                                        MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};

// Everything below is the TLS thread's: written once at start, read by it
// alone afterwards. The library's memory is the pool's, which has its own
// lock.
constinit mbedtls_entropy_context entropy{};
constinit mbedtls_ctr_drbg_context drbg{};
constinit mbedtls_ssl_config conf{};
constinit mbedtls_ssl_ticket_context tickets{};
constinit mbedtls_x509_crt ca_chain{};
constinit mbedtls_x509_crl revoked{};
constinit bool have_crl = false;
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
const char* CRL_PATH = "/etc/gateway/tls/crl.pem";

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
        console::printf("modbus tls off: %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, file_buf.data() + len, file_buf.size() - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            console::printf("modbus tls off: %s: %s\n", path, std::strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        len += static_cast<std::size_t>(n);
        if (len == file_buf.size()) {
            std::snprintf(reason.data(), reason.size(), "larger than %zu bytes", CRED_FILE_MAX);
            console::printf("modbus tls off: %s: %s\n", path, reason.data());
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

// The handshake message that carries a chain: its header, the list's
// length, each certificate's length and bytes.
std::size_t certificate_message(const mbedtls_x509_crt& chain)
{
    std::size_t bytes = 4 + 3;
    for (const mbedtls_x509_crt* c = &chain; c != nullptr && c->raw.p != nullptr; c = c->next)
        bytes += 3 + c->raw.len;
    return bytes;
}

// A client's largest Certificate message within the limits fits the
// library's incoming record buffer.
static_assert(4 + 3 + 3 * TLS_CHAIN_CERTS_MAX + TLS_CHAIN_BYTES_MAX <= MBEDTLS_SSL_IN_CONTENT_LEN);

bool load_certs(const char* device, mbedtls_x509_crt& crt)
{
    long len = read_whole(device);
    if (len < 0)
        return false;
    int rc = mbedtls_x509_crt_parse(&crt, file_buf.data(), parse_len(len));
    // A positive result counts certificates of a bundle that could not be
    // parsed: the file is not what it should be.
    if (rc != 0) {
        console::printf("modbus tls off: %s: %s\n", board_path(device),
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
        console::printf("modbus tls off: no credentials in %.*s\n", static_cast<int>(dir.size()), dir.data());
        return false;
    }
    mbedtls_x509_crt_init(&ca_chain);
    mbedtls_x509_crt_init(&own_cert);
    mbedtls_pk_init(&own_key);
    if (!load_certs(CA_PATH, ca_chain) || !load_certs(CERT_PATH, own_cert))
        return false;
    // The gateway's certificate and intermediates go out in one record.
    if (certificate_message(own_cert) > MBEDTLS_SSL_OUT_CONTENT_LEN) {
        std::snprintf(reason.data(), reason.size(), "certificates larger than %d bytes together",
                      MBEDTLS_SSL_OUT_CONTENT_LEN - 4 - 3);
        console::printf("modbus tls off: %s: %s\n", board_path(CERT_PATH), reason.data());
        return false;
    }
    long len = read_whole(KEY_PATH);
    if (len < 0)
        return false;
    int rc = mbedtls_pk_parse_key(&own_key, file_buf.data(), parse_len(len), nullptr, 0);
    mbedtls_platform_zeroize(file_buf.data(), file_buf.size());
    if (rc != 0) {
        console::printf("modbus tls off: %s: %s\n", board_path(KEY_PATH), tls_error(rc));
        return false;
    }
    if (mbedtls_pk_check_pair(&own_cert.pk, &own_key) != 0) {
        std::snprintf(reason.data(), reason.size(), "does not match %s", board_path(CERT_PATH));
        console::printf("modbus tls off: %s: %s\n", board_path(KEY_PATH), reason.data());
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
        console::printf("modbus tls off: %s: %s\n", board_path(CERT_PATH), reason.data());
        return false;
    }
    if (flags != 0)
        console::printf("modbus tls: %s: %s by the board's clock\n", board_path(CERT_PATH),
                        (flags & MBEDTLS_X509_BADCERT_EXPIRED) ? "expired" : "not valid yet");
    return true;
}

// Whether one of the trusted CAs issued and signed this CRL.
bool crl_signed_by_ca(const mbedtls_x509_crl& crl)
{
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(crl.sig_md);
    std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> hash{};
    if (md == nullptr || mbedtls_md(md, crl.tbs.p, crl.tbs.len, hash.data()) != 0)
        return false;
    // The library's prototype (2.28) takes the key as non-const; it reads it only.
    for (const mbedtls_x509_crt* ca = &ca_chain; ca != nullptr && ca->raw.p != nullptr; ca = ca->next) {
        if (ca->subject_raw.len != crl.issuer_raw.len ||
            std::memcmp(ca->subject_raw.p, crl.issuer_raw.p, crl.issuer_raw.len) != 0)
            continue;
        if (mbedtls_pk_verify_ext(crl.sig_pk, crl.sig_opts, const_cast<mbedtls_pk_context*>(&ca->pk), crl.sig_md,
                                  hash.data(), mbedtls_md_get_size(md), crl.sig.p, crl.sig.len) == 0)
            return true;
    }
    return false;
}

// The revocation lists, optional: each must parse and be signed by one of
// the CAs, or the server stays off. One out of date (its next update
// passed by the certificate clock) still applies, and is reported.
bool load_crl()
{
    mbedtls_x509_crl_init(&revoked);
    if (!exists(CRL_PATH))
        return true;
    long len = read_whole(CRL_PATH);
    if (len < 0)
        return false;
    int rc = mbedtls_x509_crl_parse(&revoked, file_buf.data(), parse_len(len));
    if (rc != 0) {
        console::printf("modbus tls off: %s: %s\n", board_path(CRL_PATH),
                        rc > 0 ? "holds lists that cannot be parsed" : tls_error(rc));
        return false;
    }
    std::size_t lists = 0;
    for (const mbedtls_x509_crl* c = &revoked; c != nullptr && c->raw.p != nullptr; c = c->next) {
        ++lists;
        if (!crl_signed_by_ca(*c)) {
            std::snprintf(reason.data(), reason.size(), "list %zu not signed by a CA of %s", lists,
                          board_path(CA_PATH));
            console::printf("modbus tls off: %s: %s\n", board_path(CRL_PATH), reason.data());
            return false;
        }
        if (mbedtls_x509_time_is_past(&c->next_update))
            console::printf("modbus tls: %s: list %zu out of date by the certificate clock, still applied\n",
                            board_path(CRL_PATH), lists);
    }
    have_crl = true;
    return true;
}

bool load_rules()
{
    if (!exists(RULES_PATH)) {
        console::printf("modbus tls: no %s, every request is refused\n", board_path(RULES_PATH));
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
            console::printf("modbus tls off: %s line %u: %s\n", board_path(RULES_PATH), err.line, err.reason);
        else
            console::printf("modbus tls off: %s: %s\n", board_path(RULES_PATH), err.reason);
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
        console::printf("modbus tls off: %s\n", tls_error(rc));
        return false;
    }
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca_chain, have_crl ? &revoked : nullptr);
    mbedtls_ssl_conf_ciphersuites(&conf, CIPHERSUITES.data());
    mbedtls_ssl_conf_curves(&conf, CURVES.data());
    // TLS 1.2, the one version built in; renegotiation is not built in
    // either, and a client's attempt is refused.
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_legacy_renegotiation(&conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
    mbedtls_ssl_conf_session_tickets_cb(&conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse, &tickets);
    return true;
}

// Judges what the client presented beyond the chain's verification. A
// certificate with a role is a client's: it is never a CA of the chain,
// and the client's own (depth 0) is an end entity, so a client certificate
// issued as a CA by mistake cannot issue itself another role. At depth 0,
// the chain is the list presented, and a longer or larger one is refused.
// Refused this way, the library ends the handshake with an access-denied
// alert. A revocation list past its next update still applies (load_crl).
int check_chain(void*, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags)
{
    *flags &= ~static_cast<std::uint32_t>(MBEDTLS_X509_BADCRL_EXPIRED | MBEDTLS_X509_BADCRL_FUTURE);
    std::string_view role;
    const bool has_role =
        crt->v3_ext.p != nullptr &&
        tls_role_from_extensions(std::span(crt->v3_ext.p, crt->v3_ext.len), role) != role_ext_t::absent;
    if (depth != 0) {
        if (has_role)
            *flags |= MBEDTLS_X509_BADCERT_OTHER;
        return 0;
    }
    if (crt->ca_istrue != 0)
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
    std::size_t certs = 0;
    std::size_t bytes = 0;
    for (const mbedtls_x509_crt* c = crt; c != nullptr && c->raw.p != nullptr; c = c->next) {
        ++certs;
        bytes += c->raw.len;
    }
    if (certs > TLS_CHAIN_CERTS_MAX || bytes > TLS_CHAIN_BYTES_MAX)
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
    return 0;
}

} // namespace

bool tls_setup()
{
    if (!load_credentials() || !load_crl() || !load_rules() || !setup_tls())
        return false;
    mbedtls_ssl_conf_verify(&conf, check_chain, nullptr);
    return true;
}

const mbedtls_ssl_config& tls_config()
{
    return conf;
}

const tls_rules_t& tls_rules()
{
    return rules;
}

int tls_peer_role(const mbedtls_ssl_context& ssl)
{
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl);
    if (peer == nullptr || peer->v3_ext.p == nullptr)
        return -1;
    std::string_view role;
    if (tls_role_from_extensions(std::span(peer->v3_ext.p, peer->v3_ext.len), role) != role_ext_t::found)
        return -1;
    return tls_role_index(rules, role);
}

// The library's clock (task/tls_config.h): task/tls_clock's, which port
// 502's masters cannot move at will, so certificate dates and ticket
// lifetimes are judged by it, in 64-bit seconds on both architectures.
extern "C" {
std::int64_t gw_tls_time(std::int64_t* t)
{
    const std::int64_t now = tls_clock_now();
    if (t != nullptr)
        *t = now;
    return now;
}

// The board build's C library has a 64-bit time_t too (cmake/armhf.cmake).
static_assert(sizeof(std::time_t) >= sizeof(mbedtls_time_t));

std::tm* mbedtls_platform_gmtime_r(const mbedtls_time_t* t, std::tm* out)
{
    const std::time_t full = *t;
    return gmtime_r(&full, out);
}
}
