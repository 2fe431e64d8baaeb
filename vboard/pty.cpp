// Pseudo-terminal helpers for the stand-in ttys.
#include "pty.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// On success both descriptors belong to the caller. Each failure path closes what was opened so
// far, so {-1, -1} leaves nothing to clean up.
pty_link pty_create(const std::string& link, int vmin, int vtime)
{
    pty_link p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt, in this order.
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
        std::perror("vboard: posix_openpt");
        if (p.master >= 0)
            close(p.master);
        return {};
    }
    // name points into a buffer of ptsname's that its next call may overwrite, so it is used only
    // within this function.
    const char* name = ptsname(p.master);
    p.slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (p.slave < 0) {
        std::perror("vboard: open pts");
        close(p.master);
        return {};
    }
    termios tio{};
    tcgetattr(p.slave, &tio);
    cfmakeraw(&tio);
    // Set after cfmakeraw, which may write these two itself.
    tio.c_cc[VMIN] = static_cast<cc_t>(vmin);
    tio.c_cc[VTIME] = static_cast<cc_t>(vtime);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(p.slave, TCSANOW, &tio);
    // symlink does not replace an existing name, so a link left from an earlier run has to go
    // first.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        std::perror("vboard: symlink");
        close(p.slave);
        close(p.master);
        return {};
    }
    return p;
}

unsigned pty_baud(const pty_link& pty)
{
    termios tio{};
    if (tcgetattr(pty.slave, &tio) != 0)
        return 9600;
    // termios holds a speed code, not a number, hence the table. A rate not listed counts as 9600,
    // the one pty_create sets.
    switch (cfgetospeed(&tio)) {
    case B300:
        return 300;
    case B600:
        return 600;
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 9600;
    }
}
