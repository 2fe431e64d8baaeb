// RTU turnaround of the gateway: the time from the last byte of a request
// to the first byte of its reply, on a paced RS-485 line. The bench is the
// line: it owns the far end of dev/ttyS1 and hands the gateway each request
// byte by byte at the line's character time (10 bit times at 8N1), as the
// virtual board does, then watches for the reply.
//
//   rtu_turnaround GATEWAY_BIN BAUD [REPEATS]
//
// BAUD 9600 is the port's own configuration. For any other rate the bench
// sets the line to it after the gateway has configured the port, as an
// operator's stty would; the gateway takes its frame timing from the line.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

namespace {

std::int64_t now_ns()
{
    // Monotonic time does not jump when the wall clock is set, and sleep_until waits on the same
    // clock, so its deadlines can be computed from values returned here.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute, so a wait cut short by a signal restarts with the same ts and still
// ends at t. clock_nanosleep returns the error number itself rather than setting errno. A deadline
// already past returns at once.
void sleep_until(std::int64_t t)
{
    timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Appends the Modbus RTU CRC: start value 0xFFFF, reflected polynomial 0xA001, low byte first on
// the wire. The argument is a copy, so the caller's frame is unchanged.
bytes with_crc(bytes b)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    b.push_back(static_cast<std::uint8_t>(crc));
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    return b;
}

bool crc_ok(const bytes& b)
{
    // Four bytes are the least that hold an address, a function code and the CRC. The test also
    // keeps b.end() - 2 inside the vector.
    if (b.size() < 4)
        return false;
    bytes body(b.begin(), b.end() - 2);
    // Recomputes the CRC over the body and compares whole frames, which checks both CRC bytes and
    // their order.
    return with_crc(body) == b;
}

struct request {
    const char* name;
    bytes frame;
    // Length of a normal reply, CRC included. The exchange loop in main stops reading at this many
    // bytes and counts another length as a failure.
    std::size_t reply_len;
};

std::vector<request> requests()
{
    std::vector<request> r;
    // Builds the six-byte body shared by fc1 to fc6: unit 1, function, address and n, high bytes
    // first. For fc5 and fc6, n is the value to write, not a count.
    auto rd = [&](const char* name, std::uint8_t fc, std::uint16_t addr, std::uint16_t n, std::size_t reply) {
        r.push_back({name,
                     with_crc({0x01, fc, static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}),
                     reply});
    };
    // A read reply is unit, function, byte count, data and two CRC bytes, so 5 plus the data: 16
    // coils pack into 2 bytes, giving 7, and 2000 coils into 250, giving 255.
    rd("fc1  read 16 coils", 1, 0, 16, 7);
    rd("fc1  read 2000 coils", 1, 0, 2000, 5 + 250);
    rd("fc2  read 16 inputs", 2, 0, 16, 7);
    rd("fc3  read 1 register", 3, 0, 1, 7);
    rd("fc3  read 125 registers", 3, 0, 125, 5 + 250);
    rd("fc4  read 1 input register", 4, 0, 1, 7);
    rd("fc4  read 125 input registers", 4, 0, 125, 5 + 250);
    // 0xFF00 is the Modbus value for switching a coil on. Write replies are 8 bytes: unit,
    // function, address, value or quantity, and CRC.
    rd("fc5  write coil", 5, 100, 0xFF00, 8);
    rd("fc6  write register", 6, 200, 0x1234, 8);
    r.push_back({"fc15 write 16 coils", with_crc({0x01, 0x0F, 0x00, 0x64, 0x00, 0x10, 0x02, 0xA5, 0x5A}), 8});
    bytes w = {0x01, 0x10, 0x01, 0x00, 0x00, 0x01, 0x02, 0xBE, 0xEF};
    r.push_back({"fc16 write 1 register", with_crc(w), 8});
    // The largest fc16 write: 123 registers make 246 data bytes, so the frame is 7 + 246 + 2 = 255
    // bytes and takes about 266 ms to send at 9600 baud.
    w = {0x01, 0x10, 0x01, 0x00, 0x00, 123, 246};
    for (int i = 0; i < 246; ++i)
        w.push_back(static_cast<std::uint8_t>(i));
    r.push_back({"fc16 write 123 registers", with_crc(w), 8});
    return r;
}

// Maps a numeric rate to its termios constant. 0 means unsupported, which main uses to reject the
// argument.
speed_t speed_code(unsigned baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
    }
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s GATEWAY_BIN BAUD [REPEATS]\n", argv[0]);
        return 2;
    }
    const std::string gateway = argv[1];
    const unsigned baud = static_cast<unsigned>(std::atoi(argv[2]));
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;
    if (speed_code(baud) == 0) {
        std::fprintf(stderr, "unsupported baud %u\n", baud);
        return 2;
    }
    // Ten bit times a character: at 9600 baud this is 1041666 ns. The rate check above has already
    // ruled out a zero divisor.
    const std::int64_t char_ns = 10 * 1000000000LL / baud;

    std::string tmpl = (fs::temp_directory_path() / "rtu-bench-XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    fs::create_directories(root / "dev");
    // resize_file needs an existing file, so an empty one is created first and then extended to
    // FRAM_SIZE.
    std::ofstream(root / "dev/fram").close();
    fs::resize_file(root / "dev/fram", FRAM_SIZE);
    std::array<int, 4> master{}, slave{};
    for (int n = 0; n < 4; ++n) {
        // The bench keeps both ends open. Holding the slaves lets it change the line rate later
        // and keeps the masters from reporting a hangup while the gateway has not opened its port.
        if (openpty(&master[n], &slave[n], nullptr, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return 1;
        }
        // Close-on-exec keeps these descriptors out of the gateway, which has to reach its ports
        // through the symlinks ttyS1 to ttyS4.
        fcntl(master[n], F_SETFD, FD_CLOEXEC);
        fcntl(slave[n], F_SETFD, FD_CLOEXEC);
        fs::create_symlink(ttyname(slave[n]), root / "dev" / ("ttyS" + std::to_string(n + 1)));
    }

    const fs::path console = root / "console.txt";
    pid_t gw = fork();
    if (gw == 0) {
        // The child leads its own process group, so stop can kill it together with processes it
        // starts.
        setpgid(0, 0);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        // If the restriction cannot be applied, the gateway is not started. _exit is used here and
        // after a failed execl so the child does not run the parent's exit handlers or flush its
        // copied stdio buffers.
        if (!sandbox_forbid_clock_setting())
            _exit(126);
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        // Derives a port from the child's pid so that parallel runs are unlikely to collide: pid
        // 45123 gives 25123. The range is 20000 to 39999.
        setenv("GATEWAY_TCP_PORT", std::to_string(20000 + getpid() % 20000).c_str(), 1);
        execl(gateway.c_str(), gateway.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The second kill covers a child that has not yet become a group leader. The wait comes before
    // the removal, so the gateway itself has ended when its directory goes.
    auto stop = [&] {
        kill(-gw, SIGKILL);
        kill(gw, SIGKILL);
        waitpid(gw, nullptr, 0);
        fs::remove_all(root);
    };
    bool up = false;
    // Polls the captured console for up to about 10 s (500 times 20 ms). The message also marks
    // the point after which the line rate may be changed.
    for (int i = 0; i < 500 && !up; ++i) {
        up = slurp(console).find("rs485-1 open device successful.") != std::string::npos;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
        std::fprintf(stderr, "gateway did not open rs485-1:\n%s", slurp(console).c_str());
        stop();
        return 1;
    }
    if (baud != 9600) {
        termios t{};
        // Terminal settings belong to the device, not the descriptor, so a change made through the
        // bench's slave end applies to the gateway's open port too.
        tcgetattr(slave[0], &t);
        cfsetispeed(&t, speed_code(baud));
        cfsetospeed(&t, speed_code(baud));
        tcsetattr(slave[0], TCSANOW, &t);
    }
    // The bench plays the line; it should not be the one that is late.
    sched_param sp{};
    sp.sched_priority = 10;
    // Set after the fork, so the gateway does not inherit the priority. A refusal is not fatal;
    // the printed heading mentions it.
    const bool realtime = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;

    std::printf("RTU turnaround at %u baud (last request byte to first reply byte), %d requests each%s\n", baud,
                repeats, realtime ? "" : " (bench without real-time priority)");
    std::printf("%-32s %9s %9s %9s %9s\n", "request", "median", "p90", "max", "us");
    double worst_median = 0, worst = 0;
    int failures = 0;
    const int fd = master[0];
    for (const request& r : requests()) {
        std::vector<double> us;
        for (int k = 0; k < repeats; ++k) {
            // Bytes left from an earlier exchange would otherwise be timed as the start of this
            // reply.
            tcflush(fd, TCIOFLUSH);
            const std::int64_t t0 = now_ns();
            for (std::size_t i = 0; i < r.frame.size(); ++i) {
                // Each byte is due at a fixed offset from t0, so one late wakeup does not push
                // back the bytes after it.
                sleep_until(t0 + static_cast<std::int64_t>(i) * char_ns);
                if (write(fd, &r.frame[i], 1) != 1)
                    break;
            }
            const std::int64_t t_last = now_ns();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                ++failures;
                continue;
            }
            // Taken as soon as poll reports data and before reading, so the time to collect the
            // rest of the reply is not counted.
            const std::int64_t t_first = now_ns();
            bytes reply;
            // A reply may arrive in several pieces. A gap of 200 ms ends the wait, and the short
            // result then fails the length check.
            while (reply.size() < r.reply_len && poll(&p, 1, 200) > 0) {
                std::uint8_t buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                reply.insert(reply.end(), buf, buf + n);
            }
            if (reply.size() != r.reply_len || !crc_ok(reply)) {
                ++failures;
                continue;
            }
            us.push_back(static_cast<double>(t_first - t_last) / 1000.0);
            // A master leaves the line quiet before its next request.
            sleep_until(now_ns() + 5 * char_ns + 2000000);
        }
        if (us.empty()) {
            std::printf("%-32s no replies\n", r.name);
            continue;
        }
        std::sort(us.begin(), us.end());
        // With 40 samples the median is index 20 and p90 is index 36 of the sorted times. Failed
        // exchanges add no sample, so the indexes follow the number of good replies.
        const double median = us[us.size() / 2];
        worst_median = std::max(worst_median, median);
        worst = std::max(worst, us.back());
        std::printf("%-32s %9.0f %9.0f %9.0f\n", r.name, median, us[us.size() * 9 / 10], us.back());
    }
    std::printf("goal 500 us, on the median of every request: %s (worst median %.0f us); slowest single exchange "
                "%.0f us; %d unanswered or wrong\n",
                worst_median <= 500 ? "met" : "missed", worst_median, worst, failures);
    stop();
    // The exit status reflects failed exchanges only; missing the 500 us goal does not change it.
    return failures == 0 ? 0 : 1;
}
