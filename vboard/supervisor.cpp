// The supervisor: starts the gateway in a process of its own, says when it
// listens, and restarts it when its watchdog stalls, as the board's hardware
// would.
#include "supervisor.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "console.hpp"
#include "files.hpp"
#include "ports.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;

namespace {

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
    // Its own process group, so a restart also takes any stty it runs.
    setpgid(0, 0);
    console_attach_child();
    // Nothing else of vboard's (the page's sockets, its caller's descriptors)
    // goes with the gateway, but for the lock below.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The gateway holds the board's lock too, until it is gone.
    fcntl(lock_fd, F_SETFD, 0);
    if (!sandbox_forbid_clock_setting()) {
        std::perror("vboard: seccomp");
        _exit(126);
    }
    setenv("GATEWAY_ROOT", fs::absolute(rc.root).c_str(), 1);
    setenv("GATEWAY_TCP_PORT", std::to_string(rc.tcp_port).c_str(), 1);
    setenv("GATEWAY_TLS_PORT", std::to_string(rc.tls_port).c_str(), 1);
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

} // namespace

void supervise(const run_config& rc, int lock_fd, const volatile std::sig_atomic_t& stop)
{
    const fs::path wd = rc.root / "dev/watchdog";
    const bool has_watchdog = rc.without.count("watchdog") == 0;
    pid_t gw = -1;
    bool running = false;
    unsigned restarts = 0;
    std::uint32_t last_feed = 0;
    auto last_move = std::chrono::steady_clock::now();
    // Until the gateway listens: then "Modbus TCP on port N" is said once,
    // and the TLS line once it listens there (a gateway built without TLS
    // never does).
    bool listening = false;
    bool tls_listening = false;
    bool said_not_listening = false;
    auto launched = std::chrono::steady_clock::now();
    auto launch = [&] {
        gw = start_gateway(rc, lock_fd);
        running = gw > 0;
        write_text(rc.root / "gateway.pid", std::to_string(gw) + "\n");
        write_text(rc.root / "watchdog_restarts", std::to_string(restarts) + "\n");
        note("gateway started, pid " + std::to_string(gw));
        last_feed = file_u32(wd, 0);
        last_move = launched = std::chrono::steady_clock::now();
        listening = tls_listening = said_not_listening = false;
    };
    launch();
    while (!stop && !output_reader_gone()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int status = 0;
        if (running && waitpid(gw, &status, WNOHANG) == gw) {
            running = false;
            if (WIFEXITED(status))
                note("gateway exited with status " + std::to_string(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                note("gateway killed by signal " + std::to_string(WTERMSIG(status)));
        }
        auto now = std::chrono::steady_clock::now();
        if (running && !tls_listening && process_listens(gw, rc.tls_port)) {
            tls_listening = true;
            note("Modbus/TCP Security (TLS) on port " + std::to_string(rc.tls_port) + " at " + where(rc.listen) +
                 ", client certificates in " + (fs::absolute(rc.root) / "etc/gateway/tls/clients").string());
        }
        if (running && !listening) {
            if (process_listens(gw, rc.tcp_port)) {
                listening = true;
                note("Modbus TCP on port " + std::to_string(rc.tcp_port) + " at " + where(rc.listen));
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
            note("watchdog expired, restarting the gateway");
            if (running)
                stop_gateway(gw);
            ++restarts;
            launch();
        }
    }
    note("stopping");
    if (running)
        stop_gateway(gw);
}
