// Test board: vboard run in a temporary directory, console captured to files.
#include "support/board_fixture.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sandbox.hpp"

namespace {

std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    if (text == nullptr)
        return words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

void redirect(const fs::path& out, const fs::path& err)
{
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    close(n);
}

} // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool wait_progress(const std::function<std::uint64_t()>& count, std::uint64_t target, std::chrono::milliseconds stall)
{
    std::uint64_t last = count();
    auto moved = std::chrono::steady_clock::now();
    while (last < target) {
        std::this_thread::sleep_for(20ms);
        std::uint64_t now = count();
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved >= stall) {
            return false;
        }
    }
    return true;
}

std::string gateway_binary()
{
    const char* bin = std::getenv("TEST_GATEWAY_BIN");
    return bin && *bin ? bin : GATEWAY_BIN;
}

std::vector<std::string> gateway_emulator()
{
    return split_words(std::getenv("TEST_GATEWAY_EMULATOR"));
}

std::string emulator_through(const std::string& program)
{
    std::string words = program;
    for (const std::string& w : gateway_emulator())
        words += " " + w;
    return words;
}

namespace {

// A claim on a port among the test processes running side by side: two
// could pick the same port before either board had bound it (start-up on
// a busy host takes seconds), and a listener on ::1 then answered beside
// one on 127.0.0.1. The lock lasts as long as the process (its descriptor
// is never closed).
bool claim_port(std::uint16_t port)
{
    static const fs::path dir = fs::temp_directory_path() / "gateway-test-ports";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const int fd = open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no claims here: the bind below is the only check
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

} // namespace

// A port below the kernel's ephemeral range (32768 up), free on every
// interface now and claimed by no other test process. The tests' masters
// open many thousands of connections, each on an ephemeral port of its
// own: a port the kernel handed out for bind(0) could be one of theirs by
// the time the gateway binds it.
std::uint16_t free_tcp_port()
{
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(10000, 29999);
    for (;;) {
        auto port = static_cast<std::uint16_t>(pick(rng));
        if (!claim_port(port))
            continue;
        int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool v6 = s >= 0;
        if (!v6)
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        bool ok = v6 ? bind(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0
                     : bind(s, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
        close(s);
        if (ok)
            return port;
    }
}

test_board::test_board(board_options opts) : opts_(std::move(opts))
{
    std::string tmpl = (fs::temp_directory_path() / "vboard-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    start();
}

test_board::~test_board()
{
    stop();
    std::error_code ec;
    if (std::getenv("TEST_KEEP_BOARD") == nullptr)
        fs::remove_all(root_, ec);
}

void test_board::start()
{
    // Another program may take the port in the moment before vboard
    // checks it; vboard then refuses it, and the board starts again on
    // another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        start_once();
        if (vboard_ > 0 || read_file(root_ / "console.err").find("cannot be had") == std::string::npos)
            return;
        fs::remove(root_ / "console.err");
    }
}

void test_board::start_once()
{
    port_ = free_tcp_port();
    if (opts_.prepare) {
        // Let vboard lay out the tree first, with nothing running on it.
        fs::create_directories(root_ / "dev");
        std::ofstream(root_ / "dev/fram", std::ios::app).close();
        if (fs::file_size(root_ / "dev/fram") < FRAM_SIZE)
            fs::resize_file(root_ / "dev/fram", FRAM_SIZE);
        if (std::find(opts_.without.begin(), opts_.without.end(), "fram") != opts_.without.end())
            fs::remove(root_ / "dev/fram");
        opts_.prepare(root_);
    }
    vboard_ = fork();
    if (vboard_ == 0) {
        redirect(root_ / "console.out", root_ / "console.err");
        setenv("GATEWAY_TCP_PORT", std::to_string(port_).c_str(), 1);
        // Never the board's own 802, which a person's board may hold.
        setenv("GATEWAY_TLS_PORT", std::to_string(free_tcp_port()).c_str(), 1);
        setenv("VBOARD_GATEWAY", gateway_binary().c_str(), 1);
        std::string emu;
        for (auto& w : gateway_emulator())
            emu += w + " ";
        setenv("VBOARD_EMULATOR", emu.c_str(), 1);
        for (auto& [k, v] : opts_.env)
            setenv(k.c_str(), v.c_str(), 1);
        // The board's page on a port of its own, not the default a person's board has.
        std::vector<std::string> args = {VBOARD_BIN, "run", root_.string(), "--http", "0"};
        for (auto& w : opts_.without) {
            args.push_back("--without");
            args.push_back(w);
        }
        args.insert(args.end(), opts_.args.begin(), opts_.args.end());
        exec_args(args);
    }
    bool ended = false;
    wait_until(
        [&] {
            ended = waitpid(vboard_, nullptr, WNOHANG) == vboard_;
            return ended || fs::exists(root_ / "gateway.pid");
        },
        30s);
    if (ended)
        vboard_ = -1;
}

void test_board::stop()
{
    if (vboard_ <= 0)
        return;
    kill(vboard_, SIGTERM);
    // A clean stop joins every stand-in's thread; on a busy host, and with a
    // sanitizer, that can take many seconds. Killed only when it never ends.
    bool gone = wait_until([&] { return waitpid(vboard_, nullptr, WNOHANG) == vboard_; }, 60s);
    if (!gone) {
        kill(vboard_, SIGKILL);
        waitpid(vboard_, nullptr, 0);
    }
    pid_t gw = gateway_pid();
    if (gw > 0)
        kill(-gw, SIGKILL);
    fs::remove(root_ / "gateway.pid");
    vboard_ = -1;
}

pid_t test_board::gateway_pid() const
{
    std::string text = read_file(root_ / "gateway.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

std::string test_board::out() const
{
    return read_file(root_ / "console.out");
}

std::string test_board::err() const
{
    return read_file(root_ / "console.err");
}

bool test_board::wait_console(const std::string& text, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return console().find(text) != std::string::npos; }, timeout);
}

std::size_t test_board::console_count(const std::string& text) const
{
    std::string all = console();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

#ifndef TEST_NO_MODBUS
modbus_t* test_board::tcp_master(const char* host) const
{
    modbus_t* ctx = modbus_new_tcp_pi(host, std::to_string(port_).c_str());
    if (ctx == nullptr)
        return nullptr;
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool test_board::wait_tcp_ready(std::chrono::milliseconds timeout) const
{
    bool ready = wait_until(
        [&] {
            modbus_t* ctx = tcp_master();
            if (ctx == nullptr)
                return false;
            std::uint16_t v;
            bool ok = modbus_read_registers(ctx, 0, 1, &v) == 1;
            modbus_close(ctx);
            modbus_free(ctx);
            return ok;
        },
        timeout);
#if GATEWAY_TLS
    // Start-up is over once the TLS server has also said whether it
    // listens: a test that counts the gateway's descriptors must not see
    // that listener arrive after it looked.
    ready = ready && wait_until(
                         [&] {
                             const std::string c = out();
                             return c.find("modbus tls on port") != std::string::npos ||
                                    c.find("modbus tls off") != std::string::npos;
                         },
                         timeout);
#endif
    return ready;
}

#endif

std::optional<std::uint16_t> test_board::reg(unsigned ref) const
{
    return image_get(root_ / "dev/fram", ref);
}

int test_board::vboard(const std::vector<std::string>& args) const
{
    pid_t pid = fork();
    if (pid == 0) {
        int n = open("/dev/null", O_WRONLY);
        dup2(n, 1);
        close(n);
        std::vector<std::string> all = {VBOARD_BIN};
        all.push_back(args.at(0));
        all.push_back(root_.string());
        all.insert(all.end(), args.begin() + 1, args.end());
        exec_args(all);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

gateway_run run_gateway(const fs::path& root, std::chrono::milliseconds timeout,
                        const std::map<std::string, std::string>& env, const std::atomic<bool>* stop)
{
    gateway_run r;
    fs::path out = root / "direct.out", err = root / "direct.err";
    fs::remove(out);
    fs::remove(err);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        redirect(out, err);
        if (env.count("TEST_CLOSE_STDIN"))
            close(0);
        if (!sandbox_forbid_clock_setting())
            _exit(126);
        setenv("GATEWAY_ROOT", fs::absolute(root).c_str(), 1);
        setenv("GATEWAY_TCP_PORT", std::to_string(free_tcp_port()).c_str(), 1);
        for (auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<std::string> args = gateway_emulator();
        args.push_back(gateway_binary());
        exec_args(args);
    }
    int status = 0;
    bool exited = false;
    wait_until(
        [&] {
            exited = waitpid(pid, &status, WNOHANG) == pid;
            return exited || (stop != nullptr && stop->load());
        },
        timeout);
    if (!exited) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.killed = true;
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::uint32_t watchdog_feeds(const test_board& b)
{
    return file_u32(b.root() / "dev/watchdog", 0);
}

long cpu_ticks(pid_t pid)
{
    std::string all = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = all.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= all.size())
        return 0;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    return ticks;
}

[[noreturn]] void exec_args(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}
