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
// 1.05 MiB for all 32 and 8 together, measured. The rest is for the
// credentials, the random generator, the ticket keys and room to spare for
// the pool's fragments and an RSA client's arithmetic.
inline constexpr std::size_t TLS_POOL_SIZE = 1536 * 1024;

struct tls_pool_stats_t {
    std::size_t in_use;  // bytes handed out now, headers included
    std::size_t peak;    // most ever in use at once
    std::size_t refused; // requests that found no room
};

tls_pool_stats_t tls_pool_stats();

extern "C" {
// The library's calloc and free. Thread-safe.
void* gw_tls_calloc(std::size_t n, std::size_t size);
void gw_tls_free(void* p);
}
