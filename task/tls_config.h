/* The TLS library's build configuration (MBEDTLS_CONFIG_FILE, for the
 * library's C sources and the gateway's C++ alike; cmake/mbedtls.cmake).
 *
 * Only what port 802 uses is built: a TLS 1.2 server that requires and
 * verifies a client certificate, the ECDHE-ECDSA and ECDHE-RSA suites with
 * ChaCha20-Poly1305 and AES-GCM, the groups P-256, X25519 and P-384,
 * client keys on P-256, P-384 or RSA, X.509 certificates (also of CAs on
 * P-521 or signed with RSA-PSS, as before) and revocation lists, session
 * tickets. Left out, so that no configuration or bug can
 * reach them: TLS 1.0/1.1, DTLS, the client side, key exchanges without
 * forward secrecy (RSA, PSK, static ECDH), CBC and CCM, renegotiation,
 * compression, the debug module, file access, threading (the TLS thread is
 * the library's one caller), the self tests.
 *
 * The library's memory is the gateway's static pool and its clock is the
 * board's, a 64-bit count of seconds on both architectures: the hooks below
 * are called directly, so no allocation and no clock reading, however
 * early, can go anywhere else. */
#ifndef GATEWAY_TLS_CONFIG_H
#define GATEWAY_TLS_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* task/tls_pool.cpp */
void* gw_tls_calloc(size_t n, size_t size);
void gw_tls_free(void* p);
/* task/tls_setup.cpp: the board's clock */
int64_t gw_tls_time(int64_t* t);
#ifdef __cplusplus
}
#endif

/* The system */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE

/* The platform hooks: the pool and the board's clock */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_CALLOC_MACRO gw_tls_calloc
#define MBEDTLS_PLATFORM_FREE_MACRO gw_tls_free
#define MBEDTLS_PLATFORM_TIME_TYPE_MACRO int64_t
#define MBEDTLS_PLATFORM_TIME_MACRO gw_tls_time
/* Certificate dates: the gateway's own (task/tls_setup.cpp), on the 64-bit
 * count above whatever the C library's time_t. */
#define MBEDTLS_PLATFORM_GMTIME_R_ALT

/* Randomness: the system's (getrandom), through CTR_DRBG */
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_HMAC_DRBG_C /* deterministic ECDSA signatures */

/* Ciphers and digests of the suites, the tickets and the certificates */
#define MBEDTLS_CIPHER_C
#define MBEDTLS_AES_C
#define MBEDTLS_AESNI_C /* x86-64 only; nothing on the board */
#define MBEDTLS_GCM_C
#define MBEDTLS_CHACHA20_C
#define MBEDTLS_POLY1305_C
#define MBEDTLS_CHACHAPOLY_C
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA512_C /* SHA-384: the AES-256-GCM suites, certificates */

/* Public keys */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
/* P-521 for CAs on it only: the gateway's curves (task/tls_setup.cpp) leave
 * it out of key exchanges and clients' own keys. */
#define MBEDTLS_ECP_DP_SECP521R1_ENABLED
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_RSA_C /* clients' RSA keys, and a gateway certificate on one */
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21 /* RSA-PSS, for certificates a CA signed so */
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_BASE64_C

/* X.509 */
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_CRL_PARSE_C
#define MBEDTLS_X509_CHECK_KEY_USAGE
#define MBEDTLS_X509_CHECK_EXTENDED_KEY_USAGE
#define MBEDTLS_X509_RSASSA_PSS_SUPPORT

/* TLS: a 1.2 server */
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_SRV_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#define MBEDTLS_SSL_SESSION_TICKETS
#define MBEDTLS_SSL_TICKET_C
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE /* the role is read from it */
#define MBEDTLS_SSL_ALL_ALERT_MESSAGES
#define MBEDTLS_ERROR_C /* the console's reasons */

/* Record buffers, sized for what the port carries. In: a client's largest
 * handshake message, its Certificate at the chain limits of
 * task/tls_setup.hpp (8,211 bytes, checked there), a little over; no
 * master's record of requests comes near it (one request is at most 260
 * bytes, and independent clients send one to a record, or a round of them).
 * Out: the gateway's own Certificate message (its certificate and
 * intermediates; checked at start) and a reply record of up to 4 KiB,
 * longer replies going out in several. */
#define MBEDTLS_SSL_IN_CONTENT_LEN 8448
#define MBEDTLS_SSL_OUT_CONTENT_LEN 4096

#include "mbedtls/check_config.h"

#endif /* GATEWAY_TLS_CONFIG_H */
