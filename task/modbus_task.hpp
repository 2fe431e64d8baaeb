// Modbus TCP server thread.
#pragma once

#include <cstddef>

// Most connections served at once; a new master beyond that takes the place
// of a connection that has never had a reply, else of the master idle
// longest, so vanished masters cannot lock new ones out.
inline constexpr std::size_t TCP_MAX_CONN = 512;

// Thread entry: serves port 502 (or GATEWAY_TCP_PORT) for ever. Returns null
// only when the listening socket or the epoll set cannot be set up.
void* modbus_tcp_task(void* argv);
