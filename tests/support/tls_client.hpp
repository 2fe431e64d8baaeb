// Independent Modbus/TCP Security clients for the system tests: Python's ssl
// module and pymodbus (tests/tls/tls_client.py), and openssl s_client.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/board_fixture.hpp"

struct command_result {
    int status = -1; // exit status; -1 when it had to be killed
    std::string out; // standard output and error together
};

// Runs a program (found on PATH) with its output captured, killing it when
// it has not ended within timeout.
command_result run_command(const std::vector<std::string>& args, std::chrono::seconds timeout = 120s);

// A board whose TLS listener is on a free port, not 802.
board_options tls_board_options(board_options opts = {});
// The board's TLS port, as vboard chose it.
std::uint16_t tls_port(const test_board& b);
fs::path tls_dir(const test_board& b);

// tls_client.py against the board with a client's certificate: a name under
// etc/gateway/tls/clients ("operator"), a path stem ("/tmp/x/expired"), or
// "" for none. Returns its output lines: the handshake's, then one per step.
std::vector<std::string> tls_client(const test_board& b, const std::string& client,
                                    const std::vector<std::string>& steps, const std::vector<std::string>& flags = {});

// Makes the test certificates of tests/tls/make_certs.py in dir, signed by
// the board's CA; false when that fails.
bool make_test_certs(const test_board& b, const fs::path& dir);

// Waits until the TLS listener has loaded its credentials and listens.
bool wait_tls_ready(const test_board& b, std::chrono::milliseconds timeout = 60s);
