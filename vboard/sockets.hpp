// What the kernel's socket tables say about a port this machine listens on
// (the sock_diag netlink interface, as ss(8) reads it): vboard cannot see
// inside the gateway, but it can see its connections.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct tcp_connection {
    std::uint64_t cookie = 0;         // the kernel's name for the socket, stable for its life
    std::uint64_t segments_in = 0;    // data-carrying segments received
    std::uint64_t bytes_received = 0; // payload bytes received
};

// The established TCP connections whose local port is port, IPv4 and IPv6;
// nothing when the kernel's tables cannot be read.
std::optional<std::vector<tcp_connection>> tcp_connections(std::uint16_t port);
// The accept queue a listening socket on port was given (its backlog).
std::optional<unsigned> tcp_listen_backlog(std::uint16_t port);
