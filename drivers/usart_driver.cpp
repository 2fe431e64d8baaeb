// Serial port driver: seven ports, the first open through stty, later opens
// through termios on the shared descriptor.
#include "drivers/usart_driver.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/console.hpp"
#include "drivers/board.hpp"

namespace {

struct us_dev_t {
    int fd;
    int cnt;
    const char* name;
};

// Three threads use the table, never the same entry at once: the main thread
// opens ports 0 to 4 at start-up, before the service threads exist; after
// that the RTU server alone opens and uses ports 0 to 3 and the ZigBee
// supervisor port 4. So there is no lock: a new user of a port opened by
// another thread needs one.
constinit std::array<us_dev_t, USART_PORTS> TORV_US_DEV = {{
    {0, 0, "/dev/ttyS1"},
    {0, 0, "/dev/ttyS2"},
    {0, 0, "/dev/ttyS3"},
    {0, 0, "/dev/ttyS4"},
    {0, 0, "/dev/ttyS5"},
    {0, 0, "/dev/ttyS6"},
    {0, 0, nullptr},
}};

struct rate_t {
    unsigned int bps;
    speed_t code;
};

constexpr std::array<rate_t, 10> RATES = {{
    {115200, B115200},
    {57600, B57600},
    {38400, B38400},
    {19200, B19200},
    {9600, B9600},
    {4800, B4800},
    {2400, B2400},
    {1200, B1200},
    {600, B600},
    {300, B300},
}};

constexpr std::array<const char*, 4> SIZE_WORDS = {"cs5", "cs6", "cs7", "cs8"};
constexpr std::array<tcflag_t, 4> SIZE_FLAGS = {CS5, CS6, CS7, CS8};

std::size_t size_code(int databits)
{
    return databits >= 0 && databits <= 2 ? static_cast<std::size_t>(databits) : 3;
}

bool valid_port(int id)
{
    return id >= 0 && id < USART_PORTS;
}

constexpr int STTY_NOT_RUN = -1;

// Runs stty with the given arguments and gives its exit status (127 when
// there is no stty to run), or STTY_NOT_RUN when it could not be started or
// did not exit on its own. SIGCHLD may land on any thread, and the SIGCHLD
// handler reaps whichever child has finished, so a plain waitpid here could
// lose the status to it. Instead a helper child, with SIGCHLD at its default, runs
// stty, waits for it and sends the status back through a pipe; the helper's
// own status does not matter, so it does not matter who reaps it.
int run_stty(const char* const* argv)
{
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        return STTY_NOT_RUN;
    pid_t helper = fork();
    if (helper == 0) {
        // Only async-signal-safe calls until exec or _exit.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &dfl, nullptr);
        close(status_pipe[0]);
        int status = 0;
        bool waited = false;
        pid_t stty = fork();
        if (stty == 0) {
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        if (stty > 0) {
            pid_t w;
            while ((w = waitpid(stty, &status, 0)) < 0 && errno == EINTR) {
            }
            waited = w == stty;
        }
        int result = waited && WIFEXITED(status) ? WEXITSTATUS(status) : STTY_NOT_RUN;
        ssize_t n = write(status_pipe[1], &result, sizeof result);
        _exit(n == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(status_pipe[1]);
    int result = STTY_NOT_RUN;
    if (helper > 0) {
        ssize_t n;
        do
            n = read(status_pipe[0], &result, sizeof result);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof result))
            result = STTY_NOT_RUN;
        // ECHILD when the SIGCHLD handler has collected the helper already.
        while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(status_pipe[0]);
    return result;
}

// Why stty left the port unset, from what run_stty gave: errno says
// nothing about a child's exit status.
void report_stty_failure(int result)
{
    if (result == STTY_NOT_RUN)
        console::fputs("open usart: stty could not be run\n", stderr);
    else
        console::fprintf(stderr, "open usart: stty exited with status %d\n", result);
}

int first_open(us_dev_t& dev, const usart_cfg_t& cfg)
{
    if (dev.name == nullptr) {
        errno = ENODEV;
        console::perror("open usart");
        dev.cnt = 0;
        return -1;
    }
    const char* path = board_path(dev.name);
    usart_stty_t cmd;
    usart_stty_args(cmd, path, cfg);
    int result = run_stty(cmd.argv.data());
    std::array<char, PATH_MAX + 96> line;
    usart_stty_line(cmd, line);
    console::puts(line.data());
    if (result != 0) {
        report_stty_failure(result);
        dev.cnt = 0;
        return -1;
    }
    // Never the gateway's controlling terminal: started as a service it
    // leads a session of its own, and a port it opened first would then be
    // taken as that terminal, whose hangup ends the gateway with SIGHUP.
    dev.fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (dev.fd < 0) {
        console::perror("us err:");
        dev.cnt = 0;
        return -1;
    }
    dev.cnt = 1;
    return dev.fd;
}

} // namespace

void usart_stty_args(usart_stty_t& cmd, const char* path, const usart_cfg_t& cfg)
{
    std::snprintf(cmd.dev.data(), cmd.dev.size(), "-F%s", path);
    std::snprintf(cmd.baud.data(), cmd.baud.size(), "%u", static_cast<unsigned>(cfg.baud));
    std::size_t n = 0;
    cmd.argv[n++] = "stty";
    cmd.argv[n++] = cmd.dev.data();
    cmd.argv[n++] = cmd.baud.data();
    cmd.argv[n++] = SIZE_WORDS[size_code(cfg.data_bits)];
    if (cfg.parity == 0) {
        cmd.argv[n++] = "parenb";
        cmd.argv[n++] = "-parodd";
    } else if (cfg.parity == 1) {
        cmd.argv[n++] = "parenb";
        cmd.argv[n++] = "parodd";
    } else {
        cmd.argv[n++] = "-parenb";
    }
    cmd.argv[n++] = cfg.stop_bits == 2 ? "cstopb" : "-cstopb";
    cmd.argv[n++] = "-crtscts";
    cmd.argv[n++] = "-echo";
    cmd.argv[n++] = "cbreak";
    cmd.argv[n++] = "raw";
    while (n < cmd.argv.size())
        cmd.argv[n++] = nullptr;
}

void usart_stty_line(const usart_stty_t& cmd, std::span<char> out)
{
    if (out.empty())
        return;
    std::size_t at = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < cmd.argv.size() && cmd.argv[i] != nullptr; ++i) {
        int n = std::snprintf(out.data() + at, out.size() - at, i == 0 ? "%s" : " %s", cmd.argv[i]);
        if (n < 0 || static_cast<std::size_t>(n) >= out.size() - at)
            return;
        at += static_cast<std::size_t>(n);
    }
}

unsigned char usart_set_default(usart_cfg_t* cfg)
{
    if (cfg == nullptr)
        return 0;
    cfg->station = 1;
    cfg->protocol = 1;
    cfg->state = 0;
    cfg->duplex = 1;
    cfg->baud = 9600;
    cfg->parity = 4;
    cfg->data_bits = 3;
    cfg->stop_bits = 0;
    cfg->port_type = 1;
    cfg->time_out = 100;
    cfg->time_delay = 0;
    return 1;
}

int usart_open(int id, usart_cfg_t* config)
{
    if (!valid_port(id))
        return 0;
    us_dev_t& dev = TORV_US_DEV[static_cast<std::size_t>(id)];
    if (dev.fd > 0) {
        ++dev.cnt;
        if (config != nullptr)
            usart_set_config(id, config);
        return dev.fd;
    }
    if (config == nullptr) {
        // Nothing to set the line up with.
        dev.cnt = 0;
        return -1;
    }
    return first_open(dev, *config);
}

void usart_close(int id)
{
    if (!valid_port(id))
        return;
    us_dev_t& dev = TORV_US_DEV[static_cast<std::size_t>(id)];
    --dev.cnt;
    if (dev.cnt <= 0 && dev.fd > 0) {
        close(dev.fd);
        dev.fd = 0;
        dev.cnt = 0;
    }
}

unsigned char usart_set_config(int id, usart_cfg_t* cfg)
{
    if (!valid_port(id) || cfg == nullptr)
        return 0;
    const us_dev_t& dev = TORV_US_DEV[static_cast<std::size_t>(id)];
    if (dev.fd <= 0)
        return 0;
    us_setspeed(dev.fd, cfg->baud);
    us_setparity(dev.fd, cfg->data_bits, cfg->stop_bits, cfg->parity);
    us_setduplex(dev.fd, cfg->duplex);
    return 1;
}

unsigned int usart_baud(const termios& t)
{
    const speed_t code = cfgetispeed(&t);
    for (const rate_t& r : RATES)
        if (r.code == code)
            return r.bps;
    return 9600;
}

int us_setspeed(int fd, unsigned int speed)
{
    termios opt{};
    if (tcgetattr(fd, &opt) != 0)
        return -1;
    const speed_t in = cfgetispeed(&opt);
    const speed_t out = cfgetospeed(&opt);
    for (const rate_t& r : RATES) {
        if (r.bps != speed)
            continue;
        if (in == r.code && out == r.code)
            return 0;
        tcflush(fd, TCIOFLUSH);
        cfsetispeed(&opt, r.code);
        cfsetospeed(&opt, r.code);
        if (tcsetattr(fd, TCSANOW, &opt) != 0) {
            console::perror("tcsetattr fd1");
            return -1;
        }
        tcflush(fd, TCIOFLUSH);
        return 0;
    }
    return 0;
}

int us_parity_attrs(termios& opt, int databits, int stopbits, int parity)
{
    termios t = opt;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= SIZE_FLAGS[size_code(databits)];
    switch (parity) {
    case 0:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        t.c_iflag |= INPCK;
        break;
    case 1:
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
        break;
    case 2:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        t.c_iflag |= INPCK;
        break;
    case 4:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    default:
        console::fputs("Unsupported parity\n", stderr);
        return 0;
    }
    switch (stopbits) {
    case 0:
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        break;
    case 2:
        t.c_cflag |= CSTOPB;
        break;
    default:
        console::fputs("Unsupported stop bits\n", stderr);
        return 0;
    }
    // A read returns what has arrived, or nothing after one second.
    t.c_cc[VTIME] = 10;
    t.c_cc[VMIN] = 0;
    opt = t;
    return 1;
}

int us_setparity(int fd, int databits, int stopbits, int parity)
{
    termios opt{};
    if (tcgetattr(fd, &opt) != 0)
        return -1;
    if (us_parity_attrs(opt, databits, stopbits, parity) != 1)
        return 0;
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &opt) == 0 ? 1 : -1;
}

int us_setduplex(int fd, int)
{
    termios opt{};
    if (tcgetattr(fd, &opt) != 0) {
        console::perror("Setup Serial 1");
        return -1;
    }
    opt.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    return tcsetattr(fd, TCSANOW, &opt) == 0 ? 1 : -1;
}

int usart_write(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0)
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return -1;
    }
    return 1;
}
