// vboard: makes the board directory, runs the emulators and the gateway on
// them, restarts the gateway when its watchdog stalls, and lets a person or
// a test look at and drive a running board.
//
// A board directory belongs to one vboard at a time: `run` holds an
// exclusive lock on DIR/vboard.lock for its whole life, and so does the
// gateway it starts (the descriptor is inherited), so that no second board
// and no second gateway ever runs on the same FRAM. The gateway dies with
// vboard however vboard ends (the kernel sends it SIGKILL).
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.hpp"
#include "console.hpp"
#include "control.hpp"
#include "files.hpp"
#include "sandbox.hpp"
#include "vboard.hpp"
#include "web.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t MODBUS_TCP_PORT = 502;
constexpr std::uint16_t MODBUS_TLS_PORT = 802;
constexpr int DEFAULT_HTTP_PORT = 8502;
constexpr const char* DEFAULT_LISTEN = "127.0.0.1";

// The stand-ins `run --without` may leave out ("tls": no test credentials).
constexpr std::array<std::string_view, 13> STAND_INS = {
    "fram", "watchdog", "pio", "rtc0", "leds", "i2c-0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "tls",
};

// Files of a running board; none of them is left behind by a clean stop.
constexpr std::array<const char*, 6> RUN_FILES = {"vboard.pid", "gateway.pid",       "tcp_port",
                                                  "tls_port",   "watchdog_restarts", "http_port"};

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

void note(const std::string& text)
{
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

// A wrong command line: said in one line, status 2, nothing created.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command that cannot be done (no board, a board already running, a port
// that cannot be had): said in one line, status 1.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& word)
{
    return std::find(names.begin(), names.end(), word) != names.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names, const char* sep)
{
    std::string all;
    for (std::string_view n : names)
        all += (all.empty() ? "" : sep) + std::string(n);
    return all;
}

// --- the board directory ------------------------------------------------------

// A board is a directory vboard has laid out (or is running on).
bool is_board(const fs::path& root)
{
    return fs::exists(root / "sim/temperature") || fs::exists(root / "vboard.lock");
}

fs::path existing_board(const std::string& dir)
{
    if (!is_board(dir))
        throw refusal("no board at " + dir + " (start one with: vboard run " + dir + ")");
    return dir;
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

// "1-4096, 10001-14096, ...", the reference numbers there are.
std::string reference_ranges()
{
    std::string all;
    for (const reg_area_t& a : REG_AREAS)
        all += (all.empty() ? "" : ", ") + std::to_string(a.first) + "-" + std::to_string(a.last());
    return all;
}

// --- the listening port -------------------------------------------------------

// Binds a probe socket to addr (empty: every interface) and port (0: any
// free one); 0 and the port got, or the errno of the failure.
int try_bind(const std::string& addr, std::uint16_t port, std::uint16_t* got)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        len = sizeof a6;
    } else if (inet_pton(AF_INET, addr.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
    } else {
        return EINVAL;
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 && errno == EAFNOSUPPORT && addr.empty()) {
        // A kernel without IPv6: the gateway listens on IPv4 alone.
        ss = {};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (s < 0)
        return errno;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int err = bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    if (err == 0 && got != nullptr && getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        *got = ntohs(ss.ss_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
    close(s);
    return err;
}

std::string bind_failure(int err)
{
    switch (err) {
    case EADDRINUSE:
        return "in use";
    case EACCES:
        return "no permission (ports below 1024 need privileges)";
    case EADDRNOTAVAIL:
        return "the address is not one of this machine's";
    default:
        return std::strerror(err);
    }
}

std::string where(const std::string& addr)
{
    return addr.empty() ? "every interface" : addr;
}

// The port the gateway gets for a server: the one its variable names, which
// must be had, or the server's own, or else a free port, saying why.
std::uint16_t choose_port(const char* var, std::optional<std::uint16_t> asked, std::uint16_t own,
                          const std::string& addr)
{
    if (asked) {
        if (int err = try_bind(addr, *asked, nullptr); err != 0)
            throw refusal(std::string(var) + "=" + std::to_string(*asked) + " cannot be had on " + where(addr) + ": " +
                          bind_failure(err));
        return *asked;
    }
    int err = try_bind(addr, own, nullptr);
    if (err == 0)
        return own;
    std::uint16_t got = 0;
    if (int err2 = try_bind(addr, 0, &got); err2 != 0)
        throw refusal("cannot listen on " + where(addr) + ": " + bind_failure(err2));
    note("port " + std::to_string(own) + " cannot be had on " + where(addr) + ": " + bind_failure(err) +
         "; using free port " + std::to_string(got) + " instead (" + var + "=N chooses one)");
    return got;
}

// True once the process holds a socket listening on port (from the
// kernel's socket tables, without connecting to it).
bool process_listens(pid_t pid, std::uint16_t port)
{
    std::set<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos)
                continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    if (sockets.empty())
        return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && sockets.count(target.string()))
            return true;
    }
    return false;
}

// --- run --------------------------------------------------------------------

struct run_config {
    fs::path root = "board";
    bool root_given = false;
    without_set without;
    // Empty: every interface.
    std::string listen = DEFAULT_LISTEN;
    int watchdog_timeout = 15;
    std::string gateway;
    std::vector<std::string> emulator;
    std::optional<std::uint16_t> asked_port, asked_tls_port;
    std::uint16_t tcp_port = 0;
    std::uint16_t tls_port = 0;
    std::optional<int> http_port; // the page's, when asked for (0: any free port)
    bool http = true;
};

// One option of `vboard run`: its name, its value's name (none for a flag),
// what it does, and how it goes into the configuration (false and why when
// the value is wrong).
struct run_option {
    std::string_view name;
    std::string_view value;
    std::string_view what;
    bool (*apply)(run_config& rc, const std::string& value, std::string& why);
};

const std::array<run_option, 4> RUN_OPTIONS = {{
    {"--without", "NAME", "leave a stand-in out, as a missing device (repeatable)",
     [](run_config& rc, const std::string& v, std::string& why) {
         if (!one_of(STAND_INS, v)) {
             why = "no stand-in named '" + v + "' (" + joined(STAND_INS, ", ") + ")";
             return false;
         }
         rc.without.insert(v);
         return true;
     }},
    {"--listen", "ADDR", "Modbus TCP on this IPv4 or IPv6 address, or 'any' interface (default 127.0.0.1)",
     [](run_config& rc, const std::string& v, std::string& why) {
         if (v == "any") {
             rc.listen.clear();
             return true;
         }
         in6_addr a6{};
         in_addr a4{};
         if (inet_pton(AF_INET6, v.c_str(), &a6) != 1 && inet_pton(AF_INET, v.c_str(), &a4) != 1) {
             why = "not an IPv4 or IPv6 address, nor 'any': " + v;
             return false;
         }
         rc.listen = v;
         return true;
     }},
    {"--http", "PORT", "the board's page on this port (default 8502, or a free one; 0: any free one)",
     [](run_config& rc, const std::string& v, std::string& why) {
         auto p = whole_number(v, 0, 65535);
         if (!p) {
             why = "not a port number, 0-65535: " + v;
             return false;
         }
         rc.http_port = static_cast<int>(*p);
         return true;
     }},
    {"--no-http", "", "no page",
     [](run_config& rc, const std::string&, std::string&) {
         rc.http = false;
         return true;
     }},
}};

std::string default_gateway()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path beside = self.parent_path().parent_path() / "gateway";
    if (!ec && fs::exists(beside))
        return beside.string();
    beside = self.parent_path() / "gateway";
    if (!ec && fs::exists(beside))
        return beside.string();
    return "gateway";
}

// The whole command line and environment of `run`, checked before anything
// is created.
run_config parse_run(const std::vector<std::string>& args)
{
    run_config rc;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("-")) {
            auto opt =
                std::find_if(RUN_OPTIONS.begin(), RUN_OPTIONS.end(), [&](const run_option& o) { return o.name == a; });
            if (opt == RUN_OPTIONS.end())
                throw usage_error("unknown option for run: " + a);
            if (!opt->value.empty() && i + 1 >= args.size())
                throw usage_error(a + " needs a value (" + std::string(opt->value) + ")");
            std::string why;
            if (!opt->apply(rc, opt->value.empty() ? std::string() : args[++i], why))
                throw usage_error(a + ": " + why);
        } else if (rc.root_given) {
            throw usage_error("run takes one board directory, not also '" + a + "'");
        } else {
            rc.root = a;
            rc.root_given = true;
        }
    }
    if (fs::exists(rc.root) && !fs::is_directory(rc.root))
        throw usage_error(rc.root.string() + " is not a directory");
    if (const char* t = std::getenv("VBOARD_WATCHDOG_TIMEOUT")) {
        auto v = whole_number(t, 1, 86400);
        if (!v)
            throw usage_error(std::string("VBOARD_WATCHDOG_TIMEOUT must be whole seconds, 1 or more: ") + t);
        rc.watchdog_timeout = static_cast<int>(*v);
    }
    for (auto [var, asked] :
         {std::pair{"GATEWAY_TCP_PORT", &rc.asked_port}, {"GATEWAY_TLS_PORT", &rc.asked_tls_port}}) {
        if (const char* p = std::getenv(var)) {
            auto v = whole_number(p, 1, 65535);
            if (!v)
                throw usage_error(std::string(var) + " must be a port number, 1-65535: " + p);
            *asked = static_cast<std::uint16_t>(*v);
        }
    }
    const char* gw = std::getenv("VBOARD_GATEWAY");
    rc.gateway = gw && *gw ? gw : default_gateway();
    if (rc.gateway.find('/') != std::string::npos && access(rc.gateway.c_str(), X_OK) != 0)
        throw refusal("no gateway program at " + rc.gateway + " (build it, or set VBOARD_GATEWAY)");
    if (const char* emu = std::getenv("VBOARD_EMULATOR")) {
        std::istringstream words(emu);
        for (std::string w; words >> w;)
            rc.emulator.push_back(w);
    }
    return rc;
}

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

int run_board(run_config rc)
{
    // The lock first, so that a second run touches nothing of a running board.
    const bool existed = fs::exists(rc.root);
    int lock_fd = -1;
    auto take_lock = [&] {
        lock_fd = lock_board(rc.root);
        if (lock_fd < 0) {
            pid_t other = pid_file(rc.root / "vboard.pid");
            throw refusal("board " + rc.root.string() + " is already running (vboard pid " +
                          (other > 0 ? std::to_string(other) : std::string("unknown")) + "); stop it first");
        }
    };
    if (existed)
        take_lock();
    rc.tcp_port = choose_port("GATEWAY_TCP_PORT", rc.asked_port, MODBUS_TCP_PORT, rc.listen);
    rc.tls_port = choose_port("GATEWAY_TLS_PORT", rc.asked_tls_port, MODBUS_TLS_PORT, rc.listen);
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

    console_start();
    serial_start(rc.root, rc.without);
    devices_start(rc.root, rc.without);

    write_text(rc.root / "vboard.pid", std::to_string(getpid()) + "\n");
    write_text(rc.root / "tcp_port", std::to_string(rc.tcp_port) + "\n");
    write_text(rc.root / "tls_port", std::to_string(rc.tls_port) + "\n");
    note("board at " + fs::absolute(rc.root).string());
    for (unsigned n = 1; n <= RS485_LINES; ++n)
        note("RS-485 line " + std::to_string(n) +
             " master port: " + (fs::absolute(rc.root) / ("bus/rs485-" + std::to_string(n))).string());
    if (!page.empty())
        note("board page: " + page);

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
    while (!stop_requested && !output_reader_gone()) {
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
    web_stop();
    console_stop();
    devices_stop();
    serial_stop();
    for (const char* f : RUN_FILES)
        fs::remove(rc.root / f);
    close(lock_fd);
    return 0;
}

// --- commands on a board ------------------------------------------------------

int cmd_run(const std::vector<std::string>& args)
{
    return run_board(parse_run(args));
}

void check_count(const std::vector<std::string>& args, std::size_t n, const char* what)
{
    if (args.size() < n)
        throw usage_error(std::string("missing argument: ") + what);
    if (args.size() > n)
        throw usage_error("too many arguments: " + args[n] + " ... (" + what + ")");
}

void show_process_state(const board_state& s)
{
    if (s.vboard_running)
        std::printf("vboard: running, pid %d\n", s.vboard_pid);
    else if (s.vboard_pid > 0)
        std::printf("vboard: not running (the last one, pid %d, did not stop cleanly)\n", s.vboard_pid);
    else
        std::printf("vboard: not running\n");
    if (s.gateway_running)
        std::printf("gateway: running, pid %d, restarted by the watchdog %s times\n", s.gateway_pid,
                    s.watchdog_restarts.c_str());
    else if (s.vboard_running)
        std::printf("gateway: not running (restarted by the watchdog %s times)\n", s.watchdog_restarts.c_str());
    else
        std::printf("gateway: not running\n");
    if (s.vboard_running)
        std::printf("Modbus TCP port: %s, TLS port: %s\n", s.tcp_port.c_str(), s.tls_port.c_str());
    if (!s.has_watchdog)
        std::printf("watchdog: none (no dev/watchdog)\n");
    else if (s.watchdog_feeds == 0)
        std::printf("watchdog feeds: 0\n");
    else
        std::printf("watchdog feeds: %u, the last %.1f s ago\n", s.watchdog_feeds, s.feed_age.value_or(0.0));
    std::printf("RS-485 line faults:");
    for (unsigned n = 1; n <= RS485_LINES; ++n)
        std::printf(" %u=%s", n, s.line_faults[n - 1].c_str());
    std::printf("\n");
}

void show_registers(const fs::path& root, const board_state& s, const std::vector<unsigned>& refs)
{
    if (!s.has_fram) {
        std::printf("registers: none (no dev/fram)\n");
        return;
    }
    constexpr unsigned in = REF_INPUT_WORDS, clk = REF_CLOCK, temp_ref = REF_TEMPERATURE;
    static_assert(IO_LINES == 4 && CLOCK_FIELDS == 7);
    const auto& i = s.reg_inputs;
    std::printf("registers: inputs %u-%u = %u %u %u %u, radio %u = %u\n", in, in + 3, i[0], i[1], i[2], i[3],
                REF_RADIO_STATE, s.reg_radio);
    const auto& c = s.reg_clock;
    std::printf("clock %u-%u = 20%02u-%02u-%02u weekday %u %02u:%02u:%02u, trigger %u = %u\n", clk, clk + 6, c[0], c[1],
                c[2], c[3], c[4], c[5], c[6], REF_CLOCK_SET, s.reg_trigger);
    std::printf("temperature %u-%u = %g\n", temp_ref, temp_ref + 1, static_cast<double>(s.reg_temperature));
    for (unsigned r : refs) {
        auto v = image_get(root / "dev/fram", r);
        if (v)
            std::printf("%u = %u\n", r, *v);
        else
            std::printf("%u = (none)\n", r);
    }
}

int cmd_state(const std::vector<std::string>& args)
{
    if (args.empty())
        throw usage_error("missing argument: DIR");
    std::vector<unsigned> refs;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto r = whole_number(args[i], 1, HOLD_AREA.last());
        if (!r || !is_reference(static_cast<unsigned>(*r)))
            throw usage_error("not a register reference: " + args[i] + " (" + reference_ranges() + ")");
        refs.push_back(static_cast<unsigned>(*r));
    }
    const fs::path root = existing_board(args[0]);
    const board_state s = read_board(root);
    std::printf("board: %s\n", fs::absolute(root).c_str());
    show_process_state(s);
    std::printf("LEDs: run=%s err=%s\n", s.led_run.c_str(), s.led_err.c_str());
    if (s.has_pio) {
        std::printf("inputs:");
        for (unsigned p = 0; p < IO_LINES; ++p)
            std::printf(" %u=%u", p + 1, s.inputs[p]);
        std::printf("\noutputs:");
        for (unsigned p = 0; p < IO_LINES; ++p)
            std::printf(" %u=%u", p + 1, s.outputs[p]);
        std::printf("\nradio reset line: level=%u writes=%u\n", s.radio_reset_level, s.radio_reset_writes);
    } else {
        std::printf("inputs, outputs: none (no dev/pio)\n");
    }
    std::printf("temperature: %s C\n", s.temperature.c_str());
    std::printf("radio: mode=%s %s\n", s.radio_mode.c_str(), s.radio_state.c_str());
    show_registers(root, s, refs);
    return 0;
}

// A setter of the board, as the page's: its value checked first (a usage
// error, nothing created), then the board.
int set_on_board(const std::string& dir, const std::string& check,
                 const std::function<std::string(const fs::path&)>& set)
{
    if (!check.empty())
        throw usage_error(check);
    const fs::path root = existing_board(dir);
    if (std::string why = set(root); !why.empty())
        throw refusal(why);
    return 0;
}

int cmd_set_input(const std::vector<std::string>& args)
{
    check_count(args, 3, "DIR N 0|1");
    return set_on_board(args[0], check_input(args[1], args[2]),
                        [&](const fs::path& root) { return set_input(root, args[1], args[2]); });
}

int cmd_set_temp(const std::vector<std::string>& args)
{
    check_count(args, 2, "DIR CELSIUS");
    return set_on_board(args[0], check_temperature(args[1]),
                        [&](const fs::path& root) { return set_temperature(root, args[1]); });
}

int cmd_radio(const std::vector<std::string>& args)
{
    check_count(args, 2, "DIR MODE");
    return set_on_board(args[0], check_radio(args[1]), [&](const fs::path& root) { return set_radio(root, args[1]); });
}

int cmd_line(const std::vector<std::string>& args)
{
    check_count(args, 3, "DIR N FAULT");
    return set_on_board(args[0], check_line_fault(args[1], args[2]),
                        [&](const fs::path& root) { return set_line_fault(root, args[1], args[2]); });
}

struct command {
    std::string_view name;
    std::string_view args;
    std::string_view what;
    int (*run)(const std::vector<std::string>& args);
};

const std::array<command, 6> COMMANDS = {{
    {"run", "[DIR] [OPTION]...", "run the board (default DIR ./board) until Ctrl-C", cmd_run},
    {"state", "DIR [REF]...", "show the board, and registers by reference number", cmd_state},
    {"set-input", "DIR N 0|1", "set digital input N (1-4)", cmd_set_input},
    {"set-temp", "DIR CELSIUS", "set the sensor's temperature (-128 to 127.9375)", cmd_set_temp},
    {"radio", "DIR MODE", "set the radio module's mode: ok, silent, bad-status, transparent", cmd_radio},
    {"line", "DIR N FAULT", "fault on RS-485 line N (1-4): ok, drop, corrupt, noise", cmd_line},
}};

void usage(std::FILE* to)
{
    std::fputs("usage:\n", to);
    for (const command& c : COMMANDS) {
        std::string head = "  vboard " + std::string(c.name) + " " + std::string(c.args);
        std::fprintf(to, "%-38s %s\n", head.c_str(), std::string(c.what).c_str());
    }
    std::fprintf(to, "%-38s %s\n", "  vboard --help", "this text, also after a command");
    std::fputs("options of run:\n", to);
    for (const run_option& o : RUN_OPTIONS) {
        std::string head = "  " + std::string(o.name) + " " + std::string(o.value);
        std::fprintf(to, "%-38s %s\n", head.c_str(), std::string(o.what).c_str());
    }
    std::fprintf(to,
                 "NAME: %s\n"
                 "environment of run: GATEWAY_TCP_PORT (the port, which must then be free; default 502,\n"
                 "  or a free port when 502 cannot be had), GATEWAY_TLS_PORT (the same for TLS, 802),\n"
                 "  VBOARD_GATEWAY (gateway binary),\n"
                 "  VBOARD_EMULATOR (command to run it under, e.g. qemu-arm),\n"
                 "  VBOARD_WATCHDOG_TIMEOUT (seconds, default 15)\n",
                 joined(STAND_INS, " ").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) ||
        (args.size() == 1 && args[0] == "help")) {
        usage(stdout);
        return 0;
    }
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    auto cmd = std::find_if(COMMANDS.begin(), COMMANDS.end(), [&](const command& c) { return c.name == args[0]; });
    try {
        if (cmd == COMMANDS.end())
            throw usage_error("unknown command: " + args[0]);
        return cmd->run({args.begin() + 1, args.end()});
    } catch (const usage_error& e) {
        note(std::string(e.what()) + " (vboard --help for usage)");
        return 2;
    } catch (const std::exception& e) {
        note(e.what());
        return 1;
    }
}
