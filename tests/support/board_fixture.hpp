// A fresh virtual board in a temporary directory with the real gateway on it,
// for system tests. Readiness is waited for with bounded polls, and the board
// is stopped by its own pid.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/layout.hpp"
#include "files.hpp"

#ifndef TEST_NO_MODBUS
#include <modbus/modbus.h>
#else
// The board build's unit tests have no libmodbus and no TCP master.
typedef struct _modbus modbus_t;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls pred every 20 ms until it holds or timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Polls a count until it reaches target, however long that takes while it
// keeps moving; false once it has not moved for stall. Judges a stall, not
// a rate, so that a slow or busy machine passes and a hang still fails.
bool wait_progress(const std::function<std::uint64_t()>& count, std::uint64_t target, std::chrono::milliseconds stall);

// Gateway binary and the command it runs under (TEST_GATEWAY_BIN,
// TEST_GATEWAY_EMULATOR override the host build, e.g. for qemu-arm).
std::string gateway_binary();
std::vector<std::string> gateway_emulator();
// The VBOARD_EMULATOR value that starts the gateway through program (a
// wrapper that sets something up, then runs its arguments), under the
// gateway's own emulator if it has one.
std::string emulator_through(const std::string& program);

struct board_options {
    std::vector<std::string> without;             // stand-ins to leave out
    std::map<std::string, std::string> env;       // extra environment for vboard
    std::function<void(const fs::path&)> prepare; // runs after the tree exists, before start
    std::vector<std::string> args = {};           // more options of "vboard run" ("--listen", "any")
};

class test_board {
public:
    explicit test_board(board_options opts = {});
    ~test_board();
    test_board(const test_board&) = delete;
    test_board& operator=(const test_board&) = delete;

    const fs::path& root() const { return root_; }
    std::uint16_t tcp_port() const { return port_; }
    pid_t vboard_pid() const { return vboard_; }
    // Current gateway pid (changes when the watchdog restarts it).
    pid_t gateway_pid() const;

    // What the board printed: the gateway's console and vboard's own lines.
    std::string out() const;
    std::string err() const;
    std::string console() const { return out() + err(); }
    bool wait_console(const std::string& text, std::chrono::milliseconds timeout = 30s) const;
    // Number of times text occurs in the console.
    std::size_t console_count(const std::string& text) const;

    // The TCP server accepts and answers a read.
    bool wait_tcp_ready(std::chrono::milliseconds timeout = 120s) const;
    // A connected libmodbus TCP master (response timeout 2 s) to host, an
    // address of this machine; nullptr on failure.
    modbus_t* tcp_master(const char* host = "127.0.0.1") const;

    // Register image in dev/fram, by reference number.
    std::optional<std::uint16_t> reg(unsigned ref) const;
    // Runs "vboard ARGS..." against this board; returns its exit status.
    int vboard(const std::vector<std::string>& args) const;
    // Stops the board (vboard and gateway); the directory stays until destruction.
    void stop();
    // Starts the board again on the same directory.
    void start();

private:
    void start_once();
    board_options opts_;
    fs::path root_;
    std::uint16_t port_ = 0;
    pid_t vboard_ = -1;
};

// Writes one element of a FRAM image file by reference number (before start).
inline void fram_put(const fs::path& fram, unsigned ref, std::uint16_t value)
{
    image_put(fram, ref, value);
}

// Runs the gateway directly (no vboard) on root, under the clock sandbox,
// for at most timeout; kills it then. Captures its console.
struct gateway_run {
    int status = -1; // exit status, or -1 when it had to be killed
    bool killed = false;
    std::string out, err;
};
// The run ends early once *stop is set.
gateway_run run_gateway(const fs::path& root, std::chrono::milliseconds timeout,
                        const std::map<std::string, std::string>& env = {}, const std::atomic<bool>* stop = nullptr);

// A free TCP port on this host.
std::uint16_t free_tcp_port();

// Small readers of the board's files and of processes, shared by the tests
// (the board's text files, stand-in words and register image: files.hpp).
// Keepalives the gateway has sent to the board's watchdog.
std::uint32_t watchdog_feeds(const test_board& b);
// CPU time (user + system) a process has used, in clock ticks.
long cpu_ticks(pid_t pid);
// Replaces the calling (child) process with args[0], found on PATH.
[[noreturn]] void exec_args(std::vector<std::string> args);
