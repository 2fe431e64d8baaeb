// Modbus/TCP Security server (port 802): Modbus TCP inside mutual TLS, each
// request checked against the client certificate's role.
#pragma once

#include <cstddef>

// TLS connections at once: a table of their own, apart from port 502's.
inline constexpr std::size_t TLS_MAX_CONN = 8;
// A handshake not finished by then is dropped.
inline constexpr int TLS_HANDSHAKE_MS = 10000;
// A handshake without progress for this long gives its place in a full
// table to a newcomer.
inline constexpr int TLS_STALL_MS = 1000;

// Thread entry. Returns at once, with one console line, when the board has
// no credentials or they cannot be used; port 502 is not affected.
void* modbus_tls_task(void*);
