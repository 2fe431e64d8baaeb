// Independent TLS clients, run as child processes with bounded waits.
#include "support/tls_client.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs helper programs as child processes and hands their output to the tests. run_command
// collects what a child prints until it closes its output or the time is up, and the TLS client
// and the certificate script both go through it. The other functions supply what those need from
// the board: the port, the certificate directory and the sign that TLS is listening.
command_result run_command(const std::vector<std::string>& args, std::chrono::seconds timeout)
{
    command_result r;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        exec_args(args);
    }
    // The parent must close its copy of the write end, or the read below would never see the end
    // of the output.
    close(pipefd[1]);
    // One deadline covers the whole run; output from the child does not extend it.
    auto end = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    // Also needed after a kill, so that the child does not stay behind as a zombie.
    waitpid(pid, &status, 0);
    // -1 stands for a timeout or death by a signal, apart from the child's own exit codes.
    r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

board_options tls_board_options(board_options opts)
{
    opts.env["GATEWAY_TLS_PORT"] = std::to_string(free_tcp_port());
    return opts;
}

std::uint16_t tls_port(const test_board& b)
{
    // The leading zero turns empty content into port 0 instead of an exception from stoul; other
    // digits still read as decimal.
    return static_cast<std::uint16_t>(std::stoul("0" + read_file(b.root() / "tls_port")));
}

fs::path tls_dir(const test_board& b)
{
    return b.root() / "etc/gateway/tls";
}

std::vector<std::string> tls_client(const test_board& b, const std::string& client,
                                    const std::vector<std::string>& steps, const std::vector<std::string>& flags)
{
    std::vector<std::string> args = {"/usr/bin/python3", TLS_CLIENT_PY, std::to_string(tls_port(b)),
                                     (tls_dir(b) / "ca.crt").string()};
    if (!client.empty()) {
        // A bare name such as viewer means clients/viewer.crt and .key in the board's TLS
        // directory; a name with a slash is used as a path without its extension.
        fs::path stem = client.find('/') == std::string::npos ? tls_dir(b) / "clients" / client : fs::path(client);
        args.insert(args.end(), {"--cert", stem.string() + ".crt", "--key", stem.string() + ".key"});
    }
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), steps.begin(), steps.end());
    command_result r = run_command(args);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The failure becomes a last extra line, so a test that compares lines shows the client's
    // output.
    if (r.status != 0)
        lines.push_back("client failed: " + r.out);
    return lines;
}

bool wait_tls_ready(const test_board& b, std::chrono::milliseconds timeout)
{
    return b.wait_console("modbus tls on port", timeout);
}

bool make_test_certs(const test_board& b, const fs::path& dir)
{
    fs::create_directories(dir);
    command_result r = run_command({"/usr/bin/python3", MAKE_CERTS_PY, (tls_dir(b) / "ca.crt").string(),
                                    (b.root() / "sim/tls-ca.key").string(), dir.string()});
    if (r.status != 0)
        std::fprintf(stderr, "make_certs.py: %s\n", r.out.c_str());
    return r.status == 0;
}
