// The supervisor: starts the gateway in a process of its own, says when it
// listens, and restarts it as the board would:
// - a gateway that exits or is killed is started again RESTART_DELAY after
//   it ended, as the board's service does (Restart=always, RestartSec=1),
//   with a line that says how it ended;
// - a gateway that runs but has not fed its watchdog for the watchdog's
//   timeout is killed and started again at once, as the hardware resets the
//   board; these are counted in DIR/watchdog_restarts.
// The register image survives either, in dev/fram.
// Where to connect is said together once per run, after the gateway's
// start-up lines, and again on Enter at vboard's terminal.
#include "supervisor.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "console.hpp"
#include "files.hpp"
#include "ports.hpp"
#include "sandbox.hpp"
#include "where.hpp"

namespace fs = std::filesystem;

namespace {

using std::chrono::steady_clock;

constexpr auto RESTART_DELAY = std::chrono::seconds(1);
// How often the supervisor looks at the gateway and its watchdog.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);
// How long after a start the TLS listener is looked for every LOOK_EVERY,
// and how often after that.
constexpr auto LOOK_FAST_FOR = std::chrono::seconds(10);
constexpr auto LOOK_SLOW_EVERY = std::chrono::seconds(1);
// Where to connect is said at the latest this long after the board starts,
// listening or not.
constexpr auto WHERE_AT_THE_LATEST = std::chrono::seconds(10);

// The gateway as the supervisor sees it: running (or at least not yet
// collected), or ended and waiting for its restart.
enum class gateway_state { running, ended };

// The gateway in a new process; its pid, or -1 when fork fails.
pid_t start_gateway(const run_config& rc, int lock_fd)
{
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Killed by the kernel when vboard ends, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    // Its own session, as the board's service manager starts it: on a busy
    // host the scheduler weighs it as one service beside the others, not as
    // a share of whatever started vboard (the tests' masters among them).
    // Its own process group with it, so a restart also takes any stty it runs.
    setsid();
    console_attach_child();
    // Nothing else of vboard's (the page's sockets, its caller's descriptors)
    // goes with the gateway, but for the lock below.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    // Its standard input is nobody's, as under the board's service manager:
    // vboard's terminal is vboard's.
    if (int null = open("/dev/null", O_RDONLY); null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    // The gateway holds the board's lock too, until it is gone.
    fcntl(lock_fd, F_SETFD, 0);
    if (!sandbox_forbid_clock_setting()) {
        std::perror("vboard: seccomp");
        _exit(126);
    }
    setenv("GATEWAY_ROOT", fs::absolute(rc.root).c_str(), 1);
    setenv("GATEWAY_TCP_PORT", rc.tcp_off ? "off" : std::to_string(rc.tcp_port).c_str(), 1);
    setenv("GATEWAY_TLS_PORT", rc.tls_off ? "off" : std::to_string(rc.tls_port).c_str(), 1);
    if (rc.listen.empty())
        unsetenv("GATEWAY_TCP_ADDR");
    else
        setenv("GATEWAY_TCP_ADDR", rc.listen.c_str(), 1);
    std::vector<std::string> args = rc.emulator;
    args.push_back(rc.gateway);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::perror("vboard: exec gateway");
    _exit(127);
}

void stop_gateway(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Whoever reads vboard's output through a pipe has gone (`| grep -m1`):
// the board stops, as any command in a pipeline would.
bool output_reader_gone()
{
    for (int fd : {1, 2}) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            continue;
        pollfd p{fd, 0, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)))
            return true;
    }
    return false;
}

// How a collected gateway ended, in words: "exited with status 255",
// "killed by signal 9 (SIGKILL)".
std::string how_it_ended(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string()) +
               (WCOREDUMP(status) ? ", core dumped" : "");
    }
    return "ended (wait status " + std::to_string(status) + ")";
}

// What becomes of the gateway, on vboard's terminal and on the page.
void announce(const std::string& text)
{
    note(text);
    console_keep_note(text);
}

// A line typed on vboard's terminal (Enter) while vboard runs in its
// foreground; never waits.
bool enter_pressed()
{
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp())
        return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
        return false;
    std::array<char, 256> typed;
    const ssize_t n = read(STDIN_FILENO, typed.data(), typed.size());
    return n > 0 && std::memchr(typed.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
}

} // namespace

void supervise(const run_config& rc, int lock_fd, const volatile std::sig_atomic_t& stop)
{
    const fs::path wd = rc.root / "dev/watchdog";
    const bool has_watchdog = rc.without.count("watchdog") == 0;
    pid_t gw = -1;
    gateway_state state = gateway_state::ended;
    unsigned restarts = 0;
    std::uint32_t last_feed = 0;
    auto last_move = steady_clock::now();
    auto ended = steady_clock::now();
    // Until the gateway listens: then "Modbus TCP on port N" is said once,
    // and the TLS line once it listens there (a gateway built without TLS
    // never does). The first time, with the rest of where to connect.
    bool listening = false;
    bool where_said = false;
    const auto board_started = steady_clock::now();
    // What is known of a listener is kept at once, and said once the rest
    // of where to connect has been.
    auto tell = [&](where_item item, const std::string& line) {
        where_set(item, line);
        if (where_said)
            note(line);
    };
    auto say_where = [&] {
        if (!where_said) {
            where_said = true;
            where_say();
        }
    };
    const std::string tcp_at = "port " + std::to_string(rc.tcp_port) + " at " + where(rc.listen);
    const std::string tls_at = "port " + std::to_string(rc.tls_port) + " at " + where(tls_address(rc));
    bool tls_listening = false;
    bool said_not_listening = false;
    // Test credentials left out (`--without tls`): the gateway says so itself.
    const bool tls_expected = rc.without.count("tls") == 0;
    auto launched = steady_clock::now();
    auto next_tls_look = launched;
    auto launch = [&] {
        gw = start_gateway(rc, lock_fd);
        const int fork_errno = errno;
        // The count first: a reader that sees the new pid sees its count.
        write_text(rc.root / "watchdog_restarts", std::to_string(restarts) + "\n");
        write_text(rc.root / "gateway.pid", std::to_string(gw) + "\n");
        last_move = launched = next_tls_look = steady_clock::now();
        listening = tls_listening = said_not_listening = false;
        where_set(where_item::tcp, rc.tcp_off ? "Modbus TCP off (GATEWAY_TCP_PORT=off)"
                                              : "Modbus TCP " + tcp_at + ": the gateway does not listen there yet");
        where_set(where_item::tls,
                  rc.tls_off      ? "Modbus/TCP Security (TLS) off (GATEWAY_TLS_PORT=off)"
                  : !tls_expected ? "Modbus/TCP Security (TLS): no credentials (--without tls)"
                                  : "Modbus/TCP Security (TLS) " + tls_at + ": the gateway does not listen there yet");
        if (gw > 0) {
            announce("gateway started, pid " + std::to_string(gw));
            state = gateway_state::running;
        } else {
            announce(std::string("cannot start the gateway: ") + std::strerror(fork_errno) + "; trying again in 1 s");
            state = gateway_state::ended;
            ended = launched;
        }
        last_feed = file_u32(wd, 0);
    };
    launch();
    while (!stop && !output_reader_gone()) {
        std::this_thread::sleep_for(LOOK_EVERY);
        auto now = steady_clock::now();
        if (enter_pressed())
            where_say();
        if (now - board_started >= WHERE_AT_THE_LATEST)
            say_where();
        int status = 0;
        if (state == gateway_state::running && waitpid(gw, &status, WNOHANG) == gw) {
            state = gateway_state::ended;
            ended = now;
            announce("gateway " + how_it_ended(status) + "; starting it again in 1 s");
        }
        if (state == gateway_state::ended) {
            if (now - ended >= RESTART_DELAY)
                launch();
            continue;
        }
        if (!tls_listening && rc.tls_off) {
            tls_listening = true;
            tell(where_item::tls, "Modbus/TCP Security (TLS) off (GATEWAY_TLS_PORT=off)");
        } else if (!tls_listening && tls_expected && now >= next_tls_look && process_listens(gw, rc.tls_port)) {
            tls_listening = true;
            tell(where_item::tls, "Modbus/TCP Security (TLS) on " + tls_at + ", client certificates in " +
                                      (fs::absolute(rc.root) / "etc/gateway/tls/clients").string());
        }
        // A gateway without credentials, or built without TLS, never listens
        // there: after the first seconds, a look a second is enough (each
        // reads the kernel's whole socket tables).
        if (!tls_listening && now >= next_tls_look && now - launched >= LOOK_FAST_FOR)
            next_tls_look = now + LOOK_SLOW_EVERY;
        if (!listening) {
            if (rc.tcp_off) {
                listening = true;
                tell(where_item::tcp, "Modbus TCP off (GATEWAY_TCP_PORT=off)");
                say_where();
            } else if (process_listens(gw, rc.tcp_port)) {
                listening = true;
                tell(where_item::tcp, "Modbus TCP on " + tcp_at);
                say_where();
            } else if (!said_not_listening && now - launched >= std::chrono::seconds(10)) {
                said_not_listening = true;
                note("the gateway does not listen on port " + std::to_string(rc.tcp_port) + " (yet); see its console");
            }
        }
        if (!has_watchdog)
            continue;
        std::uint32_t feed = file_u32(wd, 0);
        if (feed != last_feed) {
            last_feed = feed;
            last_move = now;
        } else if (now - last_move >= std::chrono::seconds(rc.watchdog_timeout)) {
            // What the hardware would do: reset the board, image kept in FRAM.
            announce("watchdog expired, restarting the gateway");
            stop_gateway(gw);
            ++restarts;
            launch();
        }
    }
    note("stopping");
    if (state == gateway_state::running)
        stop_gateway(gw);
}
