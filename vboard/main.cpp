// vboard: makes the board directory, runs the emulators and the gateway on
// them, restarts the gateway when its watchdog stalls, and lets a person or
// a test look at and drive a running board.
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.hpp"
#include "files.hpp"
#include "sandbox.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

void note(const std::string& text)
{
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
}

// A zero-filled file of the given size, unless one exists already.
void ensure_file(const fs::path& p, std::size_t size)
{
    if (fs::exists(p))
        return;
    std::ofstream out(p, std::ios::binary);
    std::vector<char> zeros(size, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// One element of the register image in dev/fram, by reference number.
std::optional<std::uint16_t> read_register(const fs::path& root, unsigned ref)
{
    for (const reg_area_t& a : REG_AREAS) {
        if (!a.holds(ref))
            continue;
        unsigned i = ref - a.first;
        int fd = open((root / "dev/fram").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        unsigned char w[2] = {};
        off_t off = a.bits ? a.offset + (i / 16) * 2 : a.offset + i * 2;
        ssize_t n = pread(fd, w, 2, off);
        close(fd);
        if (n != 2)
            return std::nullopt;
        std::uint16_t word = static_cast<std::uint16_t>(w[0] | (w[1] << 8));
        return a.bits ? static_cast<std::uint16_t>((word >> (i % 16)) & 1) : word;
    }
    return std::nullopt;
}

std::uint32_t pio_level(const fs::path& pio, pio_line_t line)
{
    return file_u32(pio, pio_level_at(line.group, line.pin));
}

// --- run ------------------------------------------------------------------

struct run_config {
    fs::path root = "board";
    without_set without;
    int watchdog_timeout = 15;
    std::string gateway;
    std::vector<std::string> emulator;
    std::uint16_t tcp_port = 0;
    std::uint16_t tls_port = 0;
};

bool port_bindable(std::uint16_t port, std::uint16_t* chosen)
{
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = s >= 0;
    if (!v6)
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = false;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            *chosen = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            *chosen = ntohs(a.sin_port);
    }
    close(s);
    return ok;
}

// The port named by env, else the board's own when it can be bound, else a
// free one.
std::uint16_t choose_port(const char* env_name, std::uint16_t preferred)
{
    if (const char* env = std::getenv(env_name))
        return static_cast<std::uint16_t>(std::atoi(env));
    std::uint16_t chosen = 0;
    if (port_bindable(preferred, &chosen))
        return preferred;
    if (port_bindable(0, &chosen))
        return chosen;
    return preferred;
}

void make_tree(const run_config& rc)
{
    const fs::path& r = rc.root;
    for (const char* d : {"dev", "sim", "bus", "sys/class/leds/run", "sys/class/leds/err"})
        fs::create_directories(r / d);
    auto wanted = [&](const char* name) { return rc.without.count(name) == 0; };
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

pid_t start_gateway(const run_config& rc)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Its own process group, so a restart also takes any stty it runs.
    setpgid(0, 0);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (!sandbox_forbid_clock_setting()) {
        std::perror("vboard: seccomp");
        _exit(126);
    }
    setenv("GATEWAY_ROOT", fs::absolute(rc.root).c_str(), 1);
    setenv("GATEWAY_TCP_PORT", std::to_string(rc.tcp_port).c_str(), 1);
    setenv("GATEWAY_TLS_PORT", std::to_string(rc.tls_port).c_str(), 1);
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

int run_board(run_config rc)
{
    make_tree(rc);
    if (rc.without.count("tls") == 0)
        tls_make_credentials(rc.root.string(), note);
    rc.tcp_port = choose_port("GATEWAY_TCP_PORT", 502);
    rc.tls_port = choose_port("GATEWAY_TLS_PORT", 802);
    serial_start(rc.root, rc.without);
    devices_start(rc.root, rc.without);

    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    write_text(rc.root / "vboard.pid", std::to_string(getpid()) + "\n");
    write_text(rc.root / "tcp_port", std::to_string(rc.tcp_port) + "\n");
    write_text(rc.root / "tls_port", std::to_string(rc.tls_port) + "\n");
    note("board at " + fs::absolute(rc.root).string());
    note("Modbus TCP on port " + std::to_string(rc.tcp_port));
    note("Modbus/TCP Security (TLS) on port " + std::to_string(rc.tls_port) + ", client certificates in " +
         (fs::absolute(rc.root) / "etc/gateway/tls/clients").string());
    for (int n = 1; n <= 4; ++n)
        note("RS-485 line " + std::to_string(n) + " master port: " +
             (fs::absolute(rc.root) / ("bus/rs485-" + std::to_string(n))).string());

    const fs::path wd = rc.root / "dev/watchdog";
    const bool has_watchdog = rc.without.count("watchdog") == 0;
    pid_t gw = -1;
    bool running = false;
    std::uint32_t last_feed = 0;
    auto last_move = std::chrono::steady_clock::now();
    auto launch = [&] {
        gw = start_gateway(rc);
        running = gw > 0;
        write_text(rc.root / "gateway.pid", std::to_string(gw) + "\n");
        note("gateway started, pid " + std::to_string(gw));
        last_feed = file_u32(wd, 0);
        last_move = std::chrono::steady_clock::now();
    };
    launch();
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int status = 0;
        if (running && waitpid(gw, &status, WNOHANG) == gw) {
            running = false;
            if (WIFEXITED(status))
                note("gateway exited with status " + std::to_string(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                note("gateway killed by signal " + std::to_string(WTERMSIG(status)));
        }
        if (!has_watchdog)
            continue;
        std::uint32_t feed = file_u32(wd, 0);
        auto now = std::chrono::steady_clock::now();
        if (feed != last_feed) {
            last_feed = feed;
            last_move = now;
        } else if (now - last_move >= std::chrono::seconds(rc.watchdog_timeout)) {
            // What the hardware would do: reset the board, image kept in FRAM.
            note("watchdog expired, restarting the gateway");
            if (running)
                stop_gateway(gw);
            launch();
        }
    }
    note("stopping");
    if (running)
        stop_gateway(gw);
    devices_stop();
    serial_stop();
    return 0;
}

// --- commands on a running board --------------------------------------------

int show_state(const fs::path& root, const std::vector<std::string>& refs)
{
    const fs::path pio = root / "dev/pio";
    std::printf("board: %s\n", fs::absolute(root).c_str());
    std::printf("LEDs: run=%s err=%s\n",
                read_text(root / "sys/class/leds/run/brightness", "-").c_str(),
                read_text(root / "sys/class/leds/err/brightness", "-").c_str());
    std::printf("inputs:");
    for (std::uint16_t p = 0; p < IO_LINES; ++p)
        std::printf(" %u=%u", p + 1, pio_level(pio, {PIO_INPUT_GROUP, p}) != 0);
    std::printf("\noutputs:");
    for (std::uint16_t p = 0; p < IO_LINES; ++p)
        std::printf(" %u=%u", p + 1, pio_level(pio, {PIO_OUTPUT_GROUP, p}) != 0);
    std::printf("\nradio reset line: level=%u writes=%u\n", pio_level(pio, PIO_RADIO_RESET),
                file_u32(pio, PIO_WRITES_AT + pio_level_at(PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin)));
    std::printf("temperature: %s C\n", read_text(root / "sim/temperature", "25.0").c_str());
    std::printf("radio: mode=%s %s\n", read_text(root / "sim/radio", "ok").c_str(),
                devices_radio_state(root).c_str());
    std::printf("watchdog feeds: %u\n", file_u32(root / "dev/watchdog", 0));
    auto reg = [&](unsigned ref) { return read_register(root, ref).value_or(0); };
    constexpr unsigned in = REF_INPUT_WORDS, clk = REF_CLOCK, temp_ref = REF_TEMPERATURE;
    static_assert(IO_LINES == 4 && CLOCK_FIELDS == 7);
    std::printf("registers: inputs %u-%u = %u %u %u %u, radio %u = %u\n", in, in + 3, reg(in), reg(in + 1),
                reg(in + 2), reg(in + 3), REF_RADIO_STATE, reg(REF_RADIO_STATE));
    std::printf("clock %u-%u = 20%02u-%02u-%02u weekday %u %02u:%02u:%02u, trigger %u = %u\n", clk, clk + 6,
                reg(clk), reg(clk + 1), reg(clk + 2), reg(clk + 3), reg(clk + 4), reg(clk + 5), reg(clk + 6),
                REF_CLOCK_SET, reg(REF_CLOCK_SET));
    std::uint32_t bits = reg(temp_ref) | (static_cast<std::uint32_t>(reg(temp_ref + 1)) << 16);
    float temp;
    std::memcpy(&temp, &bits, sizeof temp);
    std::printf("temperature %u-%u = %g\n", temp_ref, temp_ref + 1, static_cast<double>(temp));
    for (const std::string& r : refs) {
        auto v = read_register(root, static_cast<unsigned>(std::strtoul(r.c_str(), nullptr, 10)));
        if (v)
            std::printf("%s = %u\n", r.c_str(), *v);
        else
            std::printf("%s = (none)\n", r.c_str());
    }
    return 0;
}

int usage()
{
    std::fputs("usage:\n"
               "  vboard run [DIR] [--without NAME]...   run the board (default DIR ./board)\n"
               "  vboard state DIR [REF]...              show the board, and registers by reference number\n"
               "  vboard set-input DIR N 0|1             set digital input N (1-4)\n"
               "  vboard set-temp DIR CELSIUS            set the sensor's temperature\n"
               "  vboard radio DIR ok|silent|bad-status|transparent\n"
               "  vboard line DIR N ok|drop|corrupt|noise  fault injection on RS-485 line N\n"
               "NAME: fram watchdog pio rtc0 leds i2c-0 ttyS1 .. ttyS6, tls (no test credentials)\n"
               "environment: GATEWAY_TCP_PORT, GATEWAY_TLS_PORT, VBOARD_GATEWAY (gateway binary),\n"
               "  VBOARD_EMULATOR (command to run it under, e.g. qemu-arm),\n"
               "  VBOARD_WATCHDOG_TIMEOUT (seconds, default 15)\n",
               stderr);
    return 2;
}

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

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string cmd = args[0];
    try {
        if (cmd == "run") {
            run_config rc;
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (args[i] == "--without" && i + 1 < args.size())
                    rc.without.insert(args[++i]);
                else
                    rc.root = args[i];
            }
            if (const char* t = std::getenv("VBOARD_WATCHDOG_TIMEOUT"))
                rc.watchdog_timeout = std::max(1, std::atoi(t));
            const char* gw = std::getenv("VBOARD_GATEWAY");
            rc.gateway = gw && *gw ? gw : default_gateway();
            if (const char* emu = std::getenv("VBOARD_EMULATOR")) {
                std::istringstream words(emu);
                for (std::string w; words >> w;)
                    rc.emulator.push_back(w);
            }
            return run_board(rc);
        }
        if (args.size() < 2)
            return usage();
        const fs::path root = args[1];
        if (cmd == "state")
            return show_state(root, {args.begin() + 2, args.end()});
        if (cmd == "set-input" && args.size() == 4) {
            int n = std::atoi(args[2].c_str());
            if (n < 1 || n > static_cast<int>(IO_LINES))
                return usage();
            return file_put_u32(root / "dev/pio", pio_level_at(PIO_INPUT_GROUP, static_cast<unsigned>(n - 1)),
                                args[3] == "0" ? 0 : 1)
                       ? 0
                       : 1;
        }
        if (cmd == "set-temp" && args.size() == 3) {
            char* end = nullptr;
            std::strtod(args[2].c_str(), &end);
            if (end == args[2].c_str() || *end != '\0')
                return usage();
            return write_text(root / "sim/temperature", args[2] + "\n") ? 0 : 1;
        }
        if (cmd == "radio" && args.size() == 3) {
            const std::string& m = args[2];
            if (m != "ok" && m != "silent" && m != "bad-status" && m != "transparent")
                return usage();
            return write_text(root / "sim/radio", m + "\n") ? 0 : 1;
        }
        if (cmd == "line" && args.size() == 4)
            return serial_line_command(root, std::atoi(args[2].c_str()), args[3]);
    } catch (const std::exception& e) {
        note(e.what());
        return 1;
    }
    return usage();
}
