// Pseudo-terminals that stand in for the board's ttys.
#pragma once

#include <string>

struct pty_link {
    int master = -1; // the simulator's end
    int slave = -1;  // kept open so the line survives the gateway closing it
};

// Creates a pty, makes it raw (VMIN/VTIME as given) and points link at its
// slave device. Returns {-1, -1} on failure, with a message on stderr.
pty_link pty_create(const std::string& link, int vmin = 1, int vtime = 0);

// Baud rate the gateway's side of the line is set to (termios of the slave).
unsigned pty_baud(const pty_link& pty);
