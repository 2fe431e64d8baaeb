// `vboard run`: its configuration, as the command line and the environment
// give it, and the run itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "vboard.hpp"

struct run_config {
    std::filesystem::path root = "board";
    bool root_given = false;
    without_set without;
    // Empty: every interface.
    std::string listen = "127.0.0.1";
    // The gateway asks the board for the same, so a stalled one restarts
    // as the board would reset.
    int watchdog_timeout = WATCHDOG_TIMEOUT_S;
    std::string gateway;
    std::vector<std::string> emulator;
    std::optional<std::uint16_t> asked_port, asked_tls_port;
    // GATEWAY_TCP_PORT=off, GATEWAY_TLS_PORT=off: that listener stays shut.
    bool tcp_off = false, tls_off = false;
    // GATEWAY_TLS_ADDR, passed on as it is; empty: the TLS listener is
    // where the TCP one is.
    std::string tls_listen;
    std::uint16_t tcp_port = 0;
    std::uint16_t tls_port = 0;
    std::optional<int> http_port; // the page's, when asked for (0: any free port)
    bool http = true;
};

// Where the TLS listener is: GATEWAY_TLS_ADDR, else where Modbus TCP is.
inline const std::string& tls_address(const run_config& rc)
{
    return rc.tls_listen.empty() ? rc.listen : rc.tls_listen;
}

// Lays the board out at rc.root (keeping what is there), brings its
// stand-ins and page to life and runs the gateway on it until Ctrl-C or a
// stop signal; the board's run files are gone when it returns. A refusal
// when the board is already running or a port cannot be had.
int run_board(run_config rc);
