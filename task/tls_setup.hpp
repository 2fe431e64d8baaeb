// The TLS server's set-up, read once at start: the credentials, the rules
// of roles.conf and the TLS library's configuration (suites, groups,
// tickets, client certificates and the limits on what a client presents).
#pragma once

#include <cstddef>

#include <mbedtls/ssl.h>

#include "task/tls_roles.hpp"

// What a client may present: certificates in its chain, its own included,
// and their size together (DER). A longer or larger chain is refused with
// an alert (access denied). The TLS pool is sized for every slot at these.
inline constexpr std::size_t TLS_CHAIN_CERTS_MAX = 4;
inline constexpr std::size_t TLS_CHAIN_BYTES_MAX = 8192;

// Loads the credentials and rules and sets up the library's configuration.
// False after one console line naming the problem; the server stays off.
[[nodiscard]] bool tls_setup();

// Valid after tls_setup returned true; the TLS thread's alone.
[[nodiscard]] const mbedtls_ssl_config& tls_config();
[[nodiscard]] const tls_rules_t& tls_rules();

// The role index of an authenticated session's client certificate (the
// session's own, or the one of the session it resumed), -1 for none.
[[nodiscard]] int tls_peer_role(const mbedtls_ssl_context& ssl);
