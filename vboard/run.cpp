// `vboard run`: the board directory laid out and locked, the ports chosen,
// the stand-ins and the page brought to life, and the gateway run on them.
//
// A board directory belongs to one vboard at a time: `run` holds an
// exclusive lock on DIR/vboard.lock for its whole life, and so does the
// gateway it starts (the descriptor is inherited), so that no second board
// and no second gateway ever runs on the same FRAM. The gateway dies with
// vboard however vboard ends (the kernel sends it SIGKILL).
#include "run.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "cli.hpp"
#include "common/layout.hpp"
#include "console.hpp"
#include "control.hpp"
#include "files.hpp"
#include "ports.hpp"
#include "supervisor.hpp"
#include "web.hpp"
#include "where.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t MODBUS_TCP_PORT = 502;
constexpr std::uint16_t MODBUS_TLS_PORT = 802;
constexpr int DEFAULT_HTTP_PORT = 8502;

// Files of a running board; none of them is left behind by a clean stop.
constexpr std::array<const char*, 7> RUN_FILES = {"vboard.pid",        "gateway.pid", "tcp_port", "tls_port",
                                                  "watchdog_restarts", "http_port",   "connect"};

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

// Takes the board's lock; -1 when another vboard holds it.
int lock_board(const fs::path& root)
{
    int fd = open((root / "vboard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw refusal("cannot create " + (root / "vboard.lock").string() + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void make_tree(const fs::path& r, const without_set& without)
{
    auto ensure_file = [](const fs::path& p, std::size_t size) {
        if (fs::exists(p))
            return;
        std::ofstream out(p, std::ios::binary);
        std::vector<char> zeros(size, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    };
    for (const char* d : {"dev", "sim", "bus", "sys/class/leds/run", "sys/class/leds/err"})
        fs::create_directories(r / d);
    auto wanted = [&](const char* name) { return without.count(name) == 0; };
    if (wanted("fram"))
        ensure_file(r / "dev/fram", FRAM_SIZE);
    if (wanted("watchdog"))
        ensure_file(r / "dev/watchdog", 4);
    if (wanted("pio"))
        ensure_file(r / "dev/pio", PIO_FILE_SIZE);
    if (wanted("rtc0"))
        ensure_file(r / "dev/rtc0", RTC_RECORD_SIZE);
    if (wanted("leds")) {
        for (const char* led : {"run", "err"})
            if (!fs::exists(r / "sys/class/leds" / led / "brightness"))
                write_text(r / "sys/class/leds" / led / "brightness", "0\n");
    }
    if (!fs::exists(r / "sim/temperature"))
        write_text(r / "sim/temperature", "25.0\n");
    if (!fs::exists(r / "sim/radio"))
        write_text(r / "sim/radio", "ok\n");
}

// The board's page, on the gateway's address and a port of its own: the one
// asked for, which must be had, else 8502, else any free one. Its address.
std::string start_page(const run_config& rc)
{
    web_config wc;
    wc.root = rc.root;
    wc.watchdog_timeout = rc.watchdog_timeout;
    // Every interface: IPv6 and IPv4 both where the host has IPv6.
    std::string addr = rc.listen.empty() ? "::" : rc.listen;
    auto start = [&](int port) {
        web_started w = web_start(wc, addr, port);
        if (w.port < 0 && rc.listen.empty()) {
            addr = "0.0.0.0";
            w = web_start(wc, addr, port);
        }
        return w;
    };
    web_started w = start(rc.http_port.value_or(DEFAULT_HTTP_PORT));
    if (w.port < 0 && !rc.http_port) {
        note("page: " + w.error + "; taking a free port instead");
        w = start(0);
    }
    if (w.port < 0)
        throw refusal("page: " + w.error + " (--no-http leaves the page out)");
    write_text(rc.root / "http_port", std::to_string(w.port) + "\n");
    std::string host = rc.listen.empty() ? "127.0.0.1" : rc.listen;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(w.port) + "/" + (rc.listen.empty() ? " (every interface)" : "");
}

} // namespace

int run_board(run_config rc)
{
    // The lock first, so that a second run touches nothing of a running board.
    const bool existed = fs::exists(rc.root);
    int lock_fd = -1;
    auto take_lock = [&] {
        lock_fd = lock_board(rc.root);
        if (lock_fd < 0) {
            pid_t other = pid_file(rc.root / "vboard.pid");
            throw refusal("the board at " + fs::absolute(rc.root).lexically_normal().string() +
                          " is already running (vboard pid " +
                          (other > 0 ? std::to_string(other) : std::string("unknown")) + "); stop it first");
        }
    };
    if (existed)
        take_lock();
    if (!rc.tcp_off)
        rc.tcp_port = choose_port("GATEWAY_TCP_PORT", rc.asked_port, MODBUS_TCP_PORT, rc.listen);
    if (!rc.tls_off)
        rc.tls_port = choose_port("GATEWAY_TLS_PORT", rc.asked_tls_port, MODBUS_TLS_PORT, tls_address(rc));
    // A page port asked for that cannot be had is refused before anything
    // is made; the page takes it for good below.
    if (rc.http && rc.http_port.value_or(0) > 0)
        if (std::string why = port_unavailable(rc.listen, static_cast<std::uint16_t>(*rc.http_port)); !why.empty())
            throw refusal("page: cannot listen on " + where(rc.listen) + " port " + std::to_string(*rc.http_port) +
                          ": " + why + " (--no-http leaves the page out)");
    if (!existed) {
        fs::create_directories(rc.root);
        take_lock();
    }
    make_tree(rc.root, rc.without);
    for (const char* f : RUN_FILES)
        fs::remove(rc.root / f);
    if (rc.without.count("tls") == 0)
        tls_make_credentials(rc.root.string(), note);

    // Before any thread, so that a page that cannot be had stops nothing.
    const std::string page = rc.http ? start_page(rc) : std::string();

    struct sigaction sa { };
    sa.sa_handler = on_stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &sa, nullptr);
    // Enter is read from the terminal only in its foreground; a read that
    // slips into the background fails instead of stopping vboard.
    signal(SIGTTIN, SIG_IGN);

    console_start();
    serial_start(rc.root, rc.without);
    devices_start(rc.root, rc.without);

    write_text(rc.root / "vboard.pid", std::to_string(getpid()) + "\n");
    write_text(rc.root / "tcp_port", (rc.tcp_off ? std::string("off") : std::to_string(rc.tcp_port)) + "\n");
    write_text(rc.root / "tls_port", (rc.tls_off ? std::string("off") : std::to_string(rc.tls_port)) + "\n");
    const fs::path board = fs::absolute(rc.root).lexically_normal();
    note("board at " + board.string());
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    where_start(rc.root, std::string("where to connect, again: ") + (isatty(STDIN_FILENO) ? "Enter here, or " : "") +
                             (ec ? std::string("vboard") : self.string()) + " where " + board.string());
    std::string lines;
    for (unsigned n = 1; n <= RS485_LINES; ++n)
        lines += std::string(n > 1 ? "\n" : "") + "RS-485 line " + std::to_string(n) +
                 " master port: " + (board / ("bus/rs485-" + std::to_string(n))).string();
    where_set(where_item::lines, lines);
    if (!page.empty())
        where_set(where_item::page, "board page: " + page);

    supervise(rc, lock_fd, stop_requested);
    web_stop();
    console_stop();
    devices_stop();
    serial_stop();
    for (const char* f : RUN_FILES)
        fs::remove(rc.root / f);
    close(lock_fd);
    return 0;
}
