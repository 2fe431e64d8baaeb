// Modbus/TCP Security server (port 802): Modbus TCP inside mutual TLS, each
// request checked against the client certificate's role.
#pragma once

#include <cstddef>

// Authenticated sessions at once, a table of their own, apart from port
// 502's. An authenticated newcomer to a full table takes the place of a
// session without a usable role, else of the one idle longest.
inline constexpr std::size_t TLS_MAX_CONN = 32;
// Handshakes at once, beside the sessions: a budget of their own, so that
// connections yet to authenticate never push out those that have.
inline constexpr std::size_t TLS_MAX_HANDSHAKES = 8;
// Handshakes at once from one address; masters behind one address (a NAT)
// get in one after another.
inline constexpr std::size_t TLS_HANDSHAKES_PER_SOURCE = 2;
// A handshake not finished by then is dropped.
inline constexpr int TLS_HANDSHAKE_MS = 5000;
// A handshake whose state has not moved for this long gives its place to
// a newcomer when the handshake budget is spent.
inline constexpr int TLS_STALL_MS = 1000;

// Thread entry. Returns at once, with one console line, when the board has
// no credentials or they cannot be used; port 502 is not affected.
void* modbus_tls_task(void*);
