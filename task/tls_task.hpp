// Modbus/TCP Security server (port 802): Modbus TCP inside mutual TLS, each
// request checked against the client certificate's role.
#pragma once

#include <cstddef>

// Authenticated sessions at once, a table of their own, apart from port
// 502's. An authenticated newcomer to a full table takes the place of a
// session of its own rank or lower (task/tcp_admission).
inline constexpr std::size_t TLS_MAX_CONN = 32;
// Handshakes at once, beside the sessions: a budget of their own, so that
// connections yet to authenticate never push out those that have.
inline constexpr std::size_t TLS_MAX_HANDSHAKES = 8;
// Handshakes one address (an IPv6 /64) keeps while the handshake budget is
// full: beyond them, its own handshakes are displaced first. While the
// budget has room, one address may have all of it.
inline constexpr std::size_t TLS_HANDSHAKES_PER_SOURCE = 2;
// Newcomers that have not yet sent their first bytes, and connections
// closing, each a descriptor and a timer in the lobby; a newcomer to a full
// lobby takes the place of one closing or silent (task/tcp_admission).
inline constexpr std::size_t TLS_LOBBY = 192;
// A handshake not finished by then (from its accepting) is dropped.
inline constexpr int TLS_HANDSHAKE_MS = 5000;
// A handshake whose state has not moved for this long gives its place to
// a newcomer when the handshake budget is spent.
inline constexpr int TLS_STALL_MS = 1000;

// Thread entry. Returns at once, with one console line, when the board has
// no credentials or they cannot be used; port 502 is not affected.
void* modbus_tls_task(void*);

// The server's engine (task/tcp_engine), for the unit tests: its slots and
// TLS transport driven one call at a time, without the thread's loop. The
// gateway itself never calls this.
struct engine_t;
[[nodiscard]] engine_t& tls_engine();
