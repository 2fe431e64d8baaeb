// The virtual board as a user meets it: arguments checked before anything
// is created, one vboard per board directory, a gateway that never outlives
// vboard, honest messages about the port, the listening address, the state
// of a board; and a host gateway that will not start on the host's devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/board_fixture.hpp"

namespace {

// What a finished command left behind. A status of -1 means it did not exit by itself: a signal
// ended it, or run_cmd killed it at its time limit.
struct outcome {
    int status = -1;
    std::string out, err;
};

// Runs a command to its end with its output in files, with env added to
// its environment.
outcome run_cmd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
{
    std::string t = (fs::temp_directory_path() / "vboard-cmd-XXXXXX").string();
    fs::path dir = mkdtemp(t.data());
    pid_t pid = fork();
    if (pid == 0) {
        int o = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
        int e = open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(o, 1);
        dup2(e, 2);
        for (auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        exec_args(args);
    }
    outcome r;
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    fs::remove_all(dir);
    return r;
}

// A directory that lives as long as its scope. Declare it before any board that runs inside it:
// destructors run in reverse order, so the board is stopped before its files are removed.
struct temp_dir {
    fs::path path;
    temp_dir()
    {
        std::string t = (fs::temp_directory_path() / "vboard-sys-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~temp_dir() { fs::remove_all(path); }
};

// Gone, or a zombie nobody has collected yet.
bool process_gone(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
    // answers, hence the look at its state below.
    if (kill(pid, 0) != 0)
        return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads pid, name in parentheses, state. The name may itself hold spaces or
    // parentheses, so the last ')' is the anchor: in "4242 (gateway) Z 1" it is at 13 and the
    // state at 15. A stat with no ')' in it, as when the process vanished after the kill above,
    // counts as gone.
    auto paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The files a running board has and a stopped one must not.
const char* const RUN_FILES[] = {"vboard.pid", "gateway.pid", "tcp_port", "watchdog_restarts", "connect"};

// vboard run with its output in a pipe the test reads, as `./run.sh | grep`;
// on_terminal: its standard input is a terminal of its own, whose far end
// (terminal) the test types on.
struct piped_board {
    fs::path root;
    pid_t pid = -1;
    int out = -1;
    int terminal = -1;
    // Everything read so far, standard output and standard error mixed, since both go into the one
    // pipe. It only grows, so failure messages can print it whole.
    std::string text;

    piped_board(const fs::path& dir, std::map<std::string, std::string> env = {}, bool on_terminal = false) : root(dir)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        int typed_on = -1;
        if (on_terminal) {
            EXPECT_EQ(openpty(&terminal, &typed_on, nullptr, nullptr, nullptr), 0);
        }
        for (const char* var : {"GATEWAY_TCP_PORT", "GATEWAY_TLS_PORT"})
            if (!env.count(var))
                env[var] = std::to_string(free_tcp_port());
        pid = fork();
        if (pid == 0) {
            if (typed_on >= 0) {
                setsid();
                ioctl(typed_on, TIOCSCTTY, 0);
                dup2(typed_on, 0);
            } else {
                // Not the terminal the tests run in, which vboard would read.
                int none = open("/dev/null", O_RDONLY);
                dup2(none, 0);
                close(none);
            }
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            setenv("VBOARD_GATEWAY", gateway_binary().c_str(), 1);
            std::string emu;
            for (auto& w : gateway_emulator())
                emu += w + " ";
            setenv("VBOARD_EMULATOR", emu.c_str(), 1);
            for (auto& [k, v] : env)
                v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
            exec_args({VBOARD_BIN, "run", root.string()});
        }
        close(p[1]);
        if (typed_on >= 0)
            close(typed_on);
        out = p[0];
    }
    ~piped_board()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
        if (terminal >= 0)
            close(terminal);
    }
    // Reads until text has appeared, as long as output keeps coming.
    bool read_until(const std::string& want, std::chrono::milliseconds timeout = 60s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (text.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    pid_t gateway() const { return static_cast<pid_t>(std::atoi(read_file(root / "gateway.pid").c_str())); }
    // vboard's exit status, once it has ended.
    std::optional<int> ended(std::chrono::milliseconds timeout = 30s)
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
            return std::nullopt;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The port the board says it serves on, from its line.
std::uint16_t said_port(const std::string& text)
{
    auto at = text.find("vboard: Modbus TCP on port ");
    // 27 is the length of the text searched for, trailing space included, so the two change
    // together. atoi stops at the first character that is not a digit. Without the line the result
    // is 0, on which nothing can be listening.
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 27));
}

// A TCP connection to host:port is accepted.
bool connects(const std::string& host, std::uint16_t port)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        len = sizeof a6;
    } else if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

// One of this machine's own addresses that is not loopback, if it has one.
std::string own_address()
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return "";
    std::string found;
    for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
            found = text;
    }
    freeifaddrs(all);
    return found;
}

// Counts line ends, so a last line without one is not counted. A count of 1 therefore means one
// complete message.
std::size_t lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(Vboard, HelpGoesToStandardOutput)
{
    // The first element spells out its type so that the compiler can deduce the type of the list.
    // args is a copy because the program's path is put in front of it, after which args[1] is the
    // first word the user typed.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"run", "--help"}}) {
        args.insert(args.begin(), VBOARD_BIN);
        outcome r = run_cmd(args);
        EXPECT_EQ(r.status, 0) << args[1];
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the output begins with the usage text.
        EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << args[1];
        EXPECT_EQ(r.err, "") << args[1];
    }
    for (const char* flag : {"--help", "-h"}) {
        outcome r = run_cmd({std::string(SOURCE_DIR) + "/run.sh", flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("usage:"), std::string::npos) << flag << r.out << r.err;
        EXPECT_FALSE(fs::exists(fs::path(SOURCE_DIR) / flag)) << "run.sh made a board named " << flag;
    }
    // With no command at all the same usage text is an error: status 2, and on standard error.
    outcome none = run_cmd({VBOARD_BIN});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage:"), std::string::npos);
}

TEST(Vboard, WrongArgumentsAreRefusedAndCreateNothing)
{
    // A laid-out board that does not run, and a path where there is none.
    temp_dir t;
    const fs::path board = t.path / "board";
    {
        test_board b;
        ASSERT_TRUE(wait_until([&] { return fs::exists(b.root() / "sim/temperature"); }, 30s));
        b.stop(); // nothing writes to it while it is copied
        fs::copy(b.root(), board, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    for (const char* f : RUN_FILES)
        fs::remove(board / f);
    const std::string temp_before = read_file(board / "sim/temperature");
    const std::string pio_before = read_file(board / "dev/pio");
    const std::string none = (t.path / "none").string();
    const std::string b = board.string();

    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* says;
    };
    const row rows[] = {
        {{"state", none}, {}, 1, "no board at"},
        {{"set-input", none, "1", "1"}, {}, 1, "no board at"},
        {{"set-temp", none, "20"}, {}, 1, "no board at"},
        {{"radio", none, "ok"}, {}, 1, "no board at"},
        {{"line", none, "1", "ok"}, {}, 1, "no board at"},
        {{"set-input", b, "5", "1"}, {}, 2, "input number must be 1-4: 5"},
        {{"set-input", b, "0", "1"}, {}, 2, "input number must be 1-4: 0"},
        {{"set-input", b, "1", "2"}, {}, 2, "input value must be 0 or 1: 2"},
        {{"set-input", b, "1"}, {}, 2, "missing argument"},
        {{"set-input", b, "1", "1", "1"}, {}, 2, "too many arguments"},
        {{"set-temp", b, "warm"}, {}, 2, "not a number"},
        {{"set-temp", b, "nan"}, {}, 2, "not a number"},
        {{"set-temp", b, "21.5C"}, {}, 2, "not a number"},
        {{"set-temp", b, "128"}, {}, 2, "outside the sensor's range"},
        {{"set-temp", b, "-128.5"}, {}, 2, "outside the sensor's range"},
        {{"radio", b, "loud"}, {}, 2, "unknown radio mode: loud"},
        {{"line", b, "5", "ok"}, {}, 2, "line number must be 1-4: 5"},
        {{"line", b, "1", "flaky"}, {}, 2, "unknown line fault: flaky"},
        {{"state", b, "5000"}, {}, 2, "not a register reference: 5000"},
        {{"state", b, "40001x"}, {}, 2, "not a register reference"},
        {{"run", none, "--without", "bogus"}, {}, 2, "no stand-in named 'bogus'"},
        {{"run", none, "--bogus"}, {}, 2, "unknown option for run: --bogus"},
        {{"run", none, "--listen"}, {}, 2, "--listen needs a value"},
        {{"run", none, "--listen", "localhost"}, {}, 2, "not an IPv4 or IPv6 address"},
        {{"run", none, none + "2"}, {}, 2, "one board directory"},
        {{"run", none}, {{"VBOARD_WATCHDOG_TIMEOUT", "0"}}, 2, "VBOARD_WATCHDOG_TIMEOUT"},
        {{"run", none}, {{"GATEWAY_TCP_PORT", "70000"}}, 2, "GATEWAY_TCP_PORT must be a port number"},
        // Empty is unset, as the gateway takes it: on to the next check.
        {{"run", none}, {{"GATEWAY_TCP_PORT", ""}, {"VBOARD_GATEWAY", none + "/gateway"}}, 1, "no gateway program at"},
        {{"where", none}, {}, 1, "no board at"},
        {{"where", b}, {}, 1, "is not running (start it with: vboard run"},
        {{"where"}, {}, 2, "missing argument: DIR"},
        {{"run", none}, {{"VBOARD_GATEWAY", none + "/gateway"}}, 1, "no gateway program at"},
        {{"run", (board / "dev/fram").string()}, {}, 2, "is not a directory"},
        {{"frob", b}, {}, 2, "unknown command: frob"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {VBOARD_BIN};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string what = r.args[0] + " " + (r.args.size() > 2 ? r.args[2] : "") + (r.env.empty() ? "" : " (env)");
        outcome o = run_cmd(args, r.env);
        EXPECT_EQ(o.status, r.status) << what << ": " << o.err;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << what << ": " << o.err;
        EXPECT_EQ(lines(o.err), 1u) << what << ": " << o.err;
        EXPECT_EQ(o.out, "") << what;
        EXPECT_FALSE(fs::exists(none)) << what;
        EXPECT_FALSE(fs::exists(none + "2")) << what;
    }
    EXPECT_EQ(read_file(board / "sim/temperature"), temp_before);
    EXPECT_EQ(read_file(board / "dev/pio"), pio_before);
    for (const char* f : RUN_FILES)
        EXPECT_FALSE(fs::exists(board / f)) << f;
}

TEST(Vboard, GatewayNeverOutlivesItsBoard)
{
    // However vboard ends, its gateway ends too; a clean stop leaves no
    // pid or port file, and the board directory can be run again at once.
    enum class end { term, interrupt, hang_up, kill, pipe_closed };
    const std::pair<end, const char*> ways[] = {
        {end::term, "SIGTERM"},
        {end::interrupt, "SIGINT"},
        {end::hang_up, "SIGHUP"},
        {end::kill, "SIGKILL"},
        {end::pipe_closed, "its output pipe closed"},
    };
    temp_dir t;
    // All the ways share one directory, so each run also shows that the one before left it usable.
    // The run after SIGKILL starts among whatever files that one could not remove.
    const fs::path root = t.path / "board";
    for (auto [how, name] : ways) {
        SCOPED_TRACE(name);
        // The free ports it was given may be taken by another test before
        // vboard binds them; vboard then refuses them, and takes others.
        std::optional<piped_board> started;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // emplace destroys the board of the previous attempt first, which kills and collects
            // its vboard before a new one starts in the same directory. Only a refused port is
            // worth another attempt; any other failure leaves the loop and fails the assertion
            // below.
            started.emplace(root);
            if (started->read_until("vboard: Modbus TCP on port ") ||
                started->text.find("cannot be had") == std::string::npos)
                break;
        }
        piped_board& b = *started;
        ASSERT_NE(b.text.find("vboard: Modbus TCP on port "), std::string::npos) << b.text;
        ASSERT_TRUE(b.read_until("\n", 5s));
        // Said only once the gateway takes connections.
        EXPECT_TRUE(connects("127.0.0.1", said_port(b.text))) << b.text;
        // Read while the board runs, since a clean stop removes gateway.pid and the number is
        // needed afterwards to see whether the process is gone.
        const pid_t gw = b.gateway();
        ASSERT_GT(gw, 0);
        switch (how) {
        case end::term:
            kill(b.pid, SIGTERM);
            break;
        case end::interrupt:
            kill(b.pid, SIGINT);
            break;
        case end::hang_up:
            kill(b.pid, SIGHUP);
            break;
        case end::kill:
            kill(b.pid, SIGKILL);
            break;
        case end::pipe_closed:
            close(b.out);
            // Marks the descriptor as closed, so the destructor does not close a number that may
            // belong to something else by then.
            b.out = -1;
            break;
        }
        ASSERT_TRUE(b.ended().has_value()) << "vboard did not end";
        // The gateway is vboard's child and not the test's, so it cannot be waited for with
        // waitpid; its pid is polled instead.
        EXPECT_TRUE(wait_until([&] { return process_gone(gw); }, 20s)) << "the gateway outlived vboard";
        // SIGKILL cannot be caught, so vboard has no chance to remove its files in that case, and
        // just the gateway's end is required.
        if (how != end::kill) {
            for (const char* f : RUN_FILES)
                EXPECT_FALSE(fs::exists(root / f)) << f << " left behind";
        }
    }
}

TEST(Vboard, SecondRunOnARunningBoardIsRefused)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    const pid_t gw = b.gateway_pid();
    const fs::path line1 = fs::read_symlink(b.root() / "bus/rs485-1");

    outcome second =
        run_cmd({VBOARD_BIN, "run", b.root().string()}, {{"GATEWAY_TCP_PORT", std::to_string(free_tcp_port())}});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("the board at " + fs::absolute(b.root()).lexically_normal().string() +
                              " is already running (vboard pid " + std::to_string(b.vboard_pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(lines(second.err), 1u) << second.err;

    // The first board is as it was: its gateway, its pid files, its lines.
    EXPECT_EQ(b.gateway_pid(), gw);
    EXPECT_FALSE(process_gone(gw));
    EXPECT_EQ(std::atoi(read_file(b.root() / "vboard.pid").c_str()), b.vboard_pid());
    EXPECT_EQ(fs::read_symlink(b.root() / "bus/rs485-1"), line1);
    int fd = open((b.root() / "bus/rs485-1").c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << "the first board's line 1 is gone";
    if (fd >= 0)
        close(fd);
    EXPECT_TRUE(b.wait_tcp_ready());
}

TEST(Vboard, PortThatCannotBeHadIsSaid)
{
    temp_dir t;
    // A port another program listens on.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    // Asked for, it is an error, and no board is made.
    outcome asked = run_cmd({VBOARD_BIN, "run", (t.path / "b1").string()}, {{"GATEWAY_TCP_PORT", busy}});
    EXPECT_EQ(asked.status, 1);
    EXPECT_NE(asked.err.find("GATEWAY_TCP_PORT=" + busy + " cannot be had on 127.0.0.1: in use"), std::string::npos)
        << asked.err;
    EXPECT_FALSE(fs::exists(t.path / "b1"));
    // So is a page port asked for: refused before the board or its
    // credentials are made.
    outcome page = run_cmd({VBOARD_BIN, "run", (t.path / "b1").string(), "--http", busy},
                           {{"GATEWAY_TCP_PORT", std::to_string(free_tcp_port())}});
    EXPECT_EQ(page.status, 1);
    EXPECT_NE(page.err.find("page: cannot listen on 127.0.0.1 port " + busy + ": in use"), std::string::npos)
        << page.err;
    EXPECT_EQ(lines(page.err), 1u) << page.err;
    EXPECT_FALSE(fs::exists(t.path / "b1"));
    close(holder);

    // Not asked for, 502 is wanted; when it cannot be had (held here when
    // this user may bind it), the reason and the free port are said.
    int h502 = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(502);
    int one = 1;
    setsockopt(h502, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool held = bind(h502, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(h502, 1) == 0;
    const std::string why = held || errno == EADDRINUSE ? "in use" : "no permission";
    piped_board b(t.path / "b2", {{"GATEWAY_TCP_PORT", ""}});
    ASSERT_TRUE(b.read_until("vboard: Modbus TCP on port ")) << b.text;
    ASSERT_TRUE(b.read_until("\n", 5s));
    const std::uint16_t port = said_port(b.text);
    EXPECT_NE(b.text.find("port 502 cannot be had on 127.0.0.1: " + why + "; using free port " + std::to_string(port) +
                          " instead"),
              std::string::npos)
        << b.text;
    EXPECT_TRUE(connects("127.0.0.1", port));
    close(h502);
}

// Where to connect comes together after the gateway's start-up lines, and
// can be had again at any moment while the console scrolls on: Enter on
// vboard's terminal, or `vboard where DIR` from another one.
TEST(Vboard, WhereToConnectIsSaidTogetherAndOnDemand)
{
    temp_dir t;
    const fs::path root = t.path / "board";
    piped_board b(root, {}, true);
    const std::string again = "vboard: where to connect, again: Enter here, or ";
    ASSERT_TRUE(b.read_until(again)) << b.text;
    ASSERT_TRUE(b.read_until("\n", 5s));
    const std::string line1 = "vboard: RS-485 line 1 master port: " + (fs::absolute(root) / "bus/rs485-1").string();
    const std::size_t tcp = b.text.find("vboard: Modbus TCP on port ");
    ASSERT_NE(tcp, std::string::npos) << b.text;
    EXPECT_GT(tcp, b.text.find("vboard: gateway started")) << b.text;
    EXPECT_GT(b.text.find(line1), tcp) << "the RS-485 lines come with the TCP one:\n" << b.text;
    EXPECT_TRUE(connects("127.0.0.1", said_port(b.text))) << b.text;

    // `where` gives the lines said, as they are now (a TLS listener taken
    // after the others is said when it is).
    outcome w = run_cmd({VBOARD_BIN, "where", root.string()});
    EXPECT_EQ(w.status, 0) << w.err;
    std::istringstream said(w.out);
    std::size_t n = 0;
    for (std::string line; std::getline(said, line); ++n)
        EXPECT_TRUE(b.read_until("vboard: " + line + "\n", 30s)) << line;
    EXPECT_GE(n, 6u) << w.out;
    EXPECT_NE(w.out.find("Modbus TCP on port " + std::to_string(said_port(b.text))), std::string::npos) << w.out;

    // Enter says them all again.
    b.text.clear();
    ASSERT_EQ(write(b.terminal, "\n", 1), 1);
    EXPECT_TRUE(b.read_until(line1 + "\n")) << "nothing said again after Enter:\n" << b.text;

    kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.ended().has_value());
    EXPECT_EQ(run_cmd({VBOARD_BIN, "where", root.string()}).status, 1) << "a stopped board";
}

TEST(Vboard, ListensOnLoopbackUnlessAskedOtherwise)
{
    // Empty on a machine with no IPv4 address besides loopback; the loops below skip empty hosts,
    // so the test then checks the loopback addresses alone.
    const std::string own = own_address();
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> served, refused;
    };
    // The default is IPv4 loopback alone, so even ::1 is refused. An address given with --listen
    // replaces the default and does not add to it, while "any" has to answer over both IPv4 and
    // IPv6.
    const row rows[] = {
        {{}, {"127.0.0.1"}, {"::1", own}},
        {{"--listen", "::1"}, {"::1"}, {"127.0.0.1", own}},
        {{"--listen", "any"}, {"127.0.0.1", "::1", own}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.empty() ? "default" : r.args[1]);
        board_options o;
        o.args = r.args;
        test_board b(o);
        ASSERT_TRUE(b.wait_console("vboard: Modbus TCP on port", 60s)) << b.console();
        // Both ports go through the same checks, so a TLS port that listened more widely than the
        // plain one would fail here.
        std::vector<std::uint16_t> ports = {b.tcp_port()};
        // The TLS port too, in a gateway built with it (the line says it listens).
        if (b.wait_console("vboard: Modbus/TCP Security (TLS) on port", 5s))
            ports.push_back(static_cast<std::uint16_t>(std::atoi(read_file(b.root() / "tls_port").c_str())));
        for (std::uint16_t port : ports) {
            for (const std::string& host : r.served) {
                if (!host.empty()) {
                    EXPECT_TRUE(connects(host, port)) << host << " port " << port;
                }
            }
            for (const std::string& host : r.refused) {
                if (!host.empty()) {
                    EXPECT_FALSE(connects(host, port)) << host << " port " << port;
                }
            }
        }
    }
}

TEST(Vboard, StateSaysWhatRuns)
{
    // The gateway is frozen later in this test; the low timeout keeps the wait for its restart
    // short.
    test_board b({.without = {}, .env = {{"VBOARD_WATCHDOG_TIMEOUT", "1"}}, .prepare = {}});
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    ASSERT_EQ(b.vboard({"line", "2", "drop"}), 0);
    // Runs the command afresh at each call, so every use sees the board as it is at that moment.
    auto state = [&] { return run_cmd({VBOARD_BIN, "state", b.root().string()}); };

    outcome s = state();
    EXPECT_EQ(s.status, 0);
    const pid_t gw = b.gateway_pid();
    EXPECT_NE(s.out.find("vboard: running, pid " + std::to_string(b.vboard_pid()) + "\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("gateway: running, pid " + std::to_string(gw) + ", restarted by the watchdog 0 times\n"),
              std::string::npos)
        << s.out;
    // Only the end of the line is compared, because the number of seconds differs from run to run.
    EXPECT_NE(s.out.find("s ago\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("RS-485 line faults: 1=ok 2=drop 3=ok 4=ok\n"), std::string::npos) << s.out;

    // A gateway that stops feeding the watchdog is restarted, and counted.
    kill(gw, SIGSTOP);
    // A pid that is merely different is not enough, since there may be none to read between the
    // old gateway and the new; it must also be positive.
    ASSERT_TRUE(wait_until([&] { return b.gateway_pid() > 0 && b.gateway_pid() != gw; }, 60s)) << b.console();
    EXPECT_NE(state().out.find("restarted by the watchdog 1 times"), std::string::npos);

    b.stop();
    // Asking about a stopped board is not an error: the status stays 0 and the text says what is
    // not running.
    s = state();
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("vboard: not running\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("gateway: not running\n"), std::string::npos) << s.out;
}

TEST(Vboard, StateOfABoardWithoutFram)
{
    test_board b({.without = {"fram"}, .env = {}, .prepare = {}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(b.root() / "sim/temperature"); }, 30s));
    // A register is asked for on purpose although nothing stores it: the answer has to be a plain
    // statement with status 0, not a failure.
    outcome s = run_cmd({VBOARD_BIN, "state", b.root().string(), "40001"});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("registers: none (no dev/fram)\n"), std::string::npos) << s.out;
}

TEST(HostGateway, RefusesToStartWithoutARoot)
{
    // The board's gateway opens the board's devices by default; on this
    // machine it would open the machine's own.
    if (std::getenv("TEST_GATEWAY_BIN") != nullptr)
        GTEST_SKIP() << "a board gateway is under test";
    temp_dir t;
    gateway_run r = run_gateway(t.path, 30s, {{"GATEWAY_ROOT", ""}});
    // Checked first and fatally, because the status and output of a gateway that had to be killed
    // would say nothing about a refusal.
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("GATEWAY_ROOT is not set"), std::string::npos) << r.err;
    // The message must also name the setting that allows a start on the machine's own root, so
    // that doing so is a deliberate choice.
    EXPECT_NE(r.err.find("GATEWAY_ROOT=/"), std::string::npos) << r.err;
    // It stopped before opening anything: no complaint about any device.
    EXPECT_EQ(r.err.find("watchdog open"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}
