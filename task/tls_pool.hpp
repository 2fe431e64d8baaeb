// The TLS library's memory: one fixed static pool. The library is built
// with its allocation hooks on this pool (task/tls_config.h), so the TLS
// server never touches the heap, while every other part of the gateway
// keeps the C library's own functions.
#pragma once

#include <cstddef>

// Room for the TLS server's every place taken at once, at the largest chain
// a client may present (task/tls_setup.hpp): each session its record
// buffers (task/tls_config.h: 8,448 bytes in, 4 KiB out) and the peer's
// chain, about 26 KiB; each handshake that and its own state, about 29 KiB;
// 1.05 MiB for all 32 and 8 together, measured.
//
// Each place is charged what the library takes for it, up to a quota: a
// client whose certificates are cheap to send and dear to parse (thousands
// of tiny entries, each a block of its own) exhausts its own quota and is
// refused, never the memory of the others. The pool holds every quota and
// the server's own share beside: the credentials, the revocation lists, the
// random generator, the ticket keys and room for the pool's fragments.
inline constexpr std::size_t TLS_POOL_QUOTA = 40 * 1024;
inline constexpr std::size_t TLS_POOL_OWNERS = 40;
inline constexpr std::size_t TLS_POOL_SIZE = TLS_POOL_OWNERS * TLS_POOL_QUOTA + 128 * 1024;
// The owner of what is not a place's: credentials, set-up, tickets.
inline constexpr std::size_t TLS_POOL_SERVER = TLS_POOL_OWNERS;

// What the library takes from now on is charged to owner (a place's index,
// or TLS_POOL_SERVER, which has no quota). The TLS thread's alone.
void tls_pool_charge(std::size_t owner);
// What owner is charged now.
[[nodiscard]] std::size_t tls_pool_charged(std::size_t owner);

struct tls_pool_stats_t {
    std::size_t in_use;     // bytes handed out now, headers included
    std::size_t peak;       // most ever in use at once
    std::size_t refused;    // requests that found no room, over_quota included
    std::size_t over_quota; // requests refused for their owner's quota
};

tls_pool_stats_t tls_pool_stats();

extern "C" {
// The library's calloc and free. Thread-safe.
void* gw_tls_calloc(std::size_t n, std::size_t size);
void gw_tls_free(void* p);
}
