// The gateway under vboard, restarted as the board restarts it.
#pragma once

#include <csignal>

#include "run.hpp"

// Starts the gateway on the board rc describes (it shares the board's lock,
// lock_fd) and keeps it running until stop is set or whoever reads vboard's
// output has gone; then stops it.
void supervise(const run_config& rc, int lock_fd, const volatile std::sig_atomic_t& stop);
