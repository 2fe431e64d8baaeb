// Serial side of the virtual board: dev/ttyS1..ttyS4 joined to the master
// ports bus/rs485-1..4 as RS-485 lines, paced in both directions at the baud
// rate the gateway set on its side (a writer faster than that is held back),
// with fault injection toward the gateway;
// and dev/ttyS6, which nobody opens.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.hpp"
#include "pty.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;

namespace {

enum class fault { ok, drop, corrupt, noise };

// Bytes a direction holds on their way at most, as a serial port's transmit
// buffer: a writer faster than the baud rate is held back (its pseudo-
// terminal fills and its writes block), as a real port paces it, and what
// waits for the line is never more than this plus the kernel's own buffer.
// Two of the longest frames, so that a frame written at once is taken at once.
constexpr std::size_t LINE_BUFFER = 512;
// A direction takes more once it holds no more than this.
constexpr std::size_t LINE_REFILL = LINE_BUFFER / 2;

// Bytes on their way along the line, each with the time its last bit is on
// the far side.
struct direction {
    std::deque<std::pair<std::uint8_t, std::int64_t>> bytes;
    std::int64_t free_at = 0; // when the line is free for the next character

    bool idle(std::int64_t now) const { return bytes.empty() && now >= free_at; }
    void send(std::uint8_t b, std::int64_t now, std::int64_t char_ns)
    {
        free_at = std::max(now, free_at) + char_ns;
        bytes.emplace_back(b, free_at);
    }
    void pause(std::int64_t now, std::int64_t ns) { free_at = std::max(now, free_at) + ns; }
    bool quiet_for(std::int64_t now, std::int64_t ns) const { return bytes.empty() && now >= free_at + ns; }
};

struct line {
    int n = 0;
    pty_link gw;  // dev/ttySN, the gateway's side
    pty_link bus; // bus/rs485-N, the masters' side
    fs::path fault_file;
    std::uint32_t noise_seed = 0x2545F491u;
    std::thread thread;
    // Frames seen on the line, for the board's page: a burst that starts
    // after a silence of three characters or more counts as a new frame.
    std::atomic<std::uint64_t> frames_to_gw{0}, frames_to_bus{0};
};

// The lines served; changed by serial_start and serial_stop, read by the
// page's sampling thread too (serial_line_frames), under lines_lock.
std::mutex lines_lock;
std::vector<std::unique_ptr<line>> lines;
pty_link spare_tty; // dev/ttyS6
std::atomic<bool> stopping{false};
std::array<int, 2> wake_pipe = {-1, -1};

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One character on the wire: start bit, 8 data bits, stop bit(s).
std::int64_t char_ns(const line& l)
{
    termios t{};
    int bits = 10;
    if (tcgetattr(l.gw.slave, &t) == 0 && (t.c_cflag & CSTOPB))
        bits = 11;
    return bits * 1000000000LL / pty_baud(l.gw);
}

fault read_fault(const line& l)
{
    std::ifstream in(l.fault_file);
    std::string word;
    in >> word;
    if (word == "drop")
        return fault::drop;
    if (word == "corrupt")
        return fault::corrupt;
    if (word == "noise")
        return fault::noise;
    return fault::ok;
}

// A burst from a master onto a quiet line is where a fault strikes: drop
// loses its first byte, corrupt changes one bit of it, noise puts a few
// random bytes and a silence of 32 characters in front of it (well past the
// 3.5 a frame ends with, so that a busy host does not run them together).
void apply_fault(line& l, std::vector<std::uint8_t>& burst, direction& d, std::int64_t now, std::int64_t cns)
{
    switch (read_fault(l)) {
    case fault::ok:
        break;
    case fault::drop:
        burst.erase(burst.begin());
        break;
    case fault::corrupt:
        burst[std::min<std::size_t>(2, burst.size() - 1)] ^= 0x10;
        break;
    case fault::noise:
        for (int i = 0; i < 6; ++i) {
            l.noise_seed = l.noise_seed * 1103515245u + 12345u;
            d.send(static_cast<std::uint8_t>(l.noise_seed >> 16), now, cns);
        }
        d.pause(now, 32 * cns);
        break;
    }
}

// Hands over every byte that has crossed the line by now; what the far side
// cannot take (nobody reading a master port) is lost, as on a wire.
void deliver(direction& d, int to, std::int64_t now)
{
    std::array<std::uint8_t, 512> out;
    std::size_t n = 0;
    while (!d.bytes.empty() && d.bytes.front().second <= now && n < out.size()) {
        out[n++] = d.bytes.front().first;
        d.bytes.pop_front();
    }
    if (n > 0 && write(to, out.data(), n) < 0) {
        // dropped
    }
}

void run_line(line& l)
{
    // A line thread that wakes late leaves a gap inside a frame, which the
    // gateway rightly takes for its end. Where allowed, the line runs ahead
    // of ordinary work, as a UART's shift register would.
    sched_param sp{};
    sp.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0 && l.n == 1)
        std::fputs("vboard: no real-time priority for the RS-485 lines; under load their "
                   "timing may break frames\n",
                   stderr);
    prctl(PR_SET_TIMERSLACK, 1000UL);
    direction to_gw, to_bus;
    std::array<std::uint8_t, LINE_BUFFER> buf;
    while (!stopping.load()) {
        std::int64_t now = now_ns();
        std::int64_t next = -1;
        for (const direction* d : {&to_gw, &to_bus})
            if (!d->bytes.empty() && (next < 0 || d->bytes.front().second < next))
                next = d->bytes.front().second;
        timespec timeout{};
        timespec* tp = nullptr;
        if (next >= 0) {
            std::int64_t wait = std::max<std::int64_t>(0, next - now);
            timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait % 1000000000);
            tp = &timeout;
        }
        auto room = [](const direction& d) { return d.bytes.size() <= LINE_REFILL ? LINE_BUFFER - d.bytes.size() : 0; };
        const std::size_t room_to_bus = room(to_bus), room_to_gw = room(to_gw);
        std::array<pollfd, 3> fds = {{{l.gw.master, static_cast<short>(room_to_bus ? POLLIN : 0), 0},
                                      {l.bus.master, static_cast<short>(room_to_gw ? POLLIN : 0), 0},
                                      {wake_pipe[0], POLLIN, 0}}};
        if (ppoll(fds.data(), fds.size(), tp, nullptr) < 0 && errno != EINTR)
            break;
        now = now_ns();
        bool stalled = (fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR);
        if (fds[0].revents & POLLIN) {
            ssize_t got = read(l.gw.master, buf.data(), room_to_bus);
            stalled = stalled || got <= 0;
            std::int64_t cns = char_ns(l);
            if (got > 0 && to_bus.quiet_for(now, 3 * cns))
                l.frames_to_bus.fetch_add(1, std::memory_order_relaxed);
            for (ssize_t i = 0; i < got; ++i)
                to_bus.send(buf[static_cast<std::size_t>(i)], now, cns);
        }
        if (fds[1].revents & POLLIN) {
            ssize_t got = read(l.bus.master, buf.data(), room_to_gw);
            stalled = stalled || got <= 0;
            if (got > 0) {
                std::vector<std::uint8_t> burst(buf.begin(), buf.begin() + got);
                std::int64_t cns = char_ns(l);
                if (to_gw.quiet_for(now, 3 * cns))
                    l.frames_to_gw.fetch_add(1, std::memory_order_relaxed);
                if (to_gw.idle(now))
                    apply_fault(l, burst, to_gw, now, cns);
                for (std::uint8_t b : burst)
                    to_gw.send(b, now, cns);
            }
        }
        now = now_ns();
        deliver(to_gw, l.gw.master, now);
        deliver(to_bus, l.bus.master, now);
        // An end that polls readable with nothing to read would spin this
        // thread, and at real-time priority that hurts; rest a little.
        if (stalled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

void serial_start(const std::string& root, const without_set& without)
{
    const fs::path r = root;
    fs::create_directories(r / "dev");
    fs::create_directories(r / "bus");
    fs::create_directories(r / "sim");
    if (pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vboard: pipe");
        return;
    }
    stopping = false;
    for (int n = 1; n <= 4; ++n) {
        const std::string tty = "ttyS" + std::to_string(n);
        if (without.count(tty)) {
            fs::remove(r / "dev" / tty);
            continue;
        }
        auto l = std::make_unique<line>();
        l->n = n;
        l->gw = pty_create((r / "dev" / tty).string());
        l->bus = pty_create((r / "bus" / ("rs485-" + std::to_string(n))).string());
        l->fault_file = r / "sim" / ("rs485-" + std::to_string(n));
        l->noise_seed += static_cast<std::uint32_t>(n);
        if (l->gw.master < 0 || l->bus.master < 0)
            continue;
        nonblocking(l->gw.master);
        nonblocking(l->bus.master);
        write_text(l->fault_file, "ok\n");
        line& ref = *l;
        l->thread = std::thread([&ref] { run_line(ref); });
        std::lock_guard<std::mutex> hold(lines_lock);
        lines.push_back(std::move(l));
    }
    if (without.count("ttyS6"))
        fs::remove(r / "dev/ttyS6");
    else
        spare_tty = pty_create((r / "dev/ttyS6").string());
}

void serial_stop()
{
    stopping = true;
    if (wake_pipe[1] >= 0 && write(wake_pipe[1], "x", 1) < 0) {
        // the threads also see the flag at their next wake
    }
    for (auto& l : lines) {
        if (l->thread.joinable())
            l->thread.join();
        for (int fd : {l->gw.master, l->gw.slave, l->bus.master, l->bus.slave})
            if (fd >= 0)
                close(fd);
    }
    std::lock_guard<std::mutex> hold(lines_lock);
    lines.clear();
    for (int fd : {spare_tty.master, spare_tty.slave})
        if (fd >= 0)
            close(fd);
    spare_tty = {};
    for (int& fd : wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

std::string serial_set_fault(const std::string& root, int n, const std::string& mode)
{
    const fs::path file = fs::path(root) / "sim" / ("rs485-" + std::to_string(n));
    if (!write_text(file, mode + "\n"))
        return "cannot write the fault of line " + std::to_string(n) + " (" + file.string() + ")";
    return {};
}

std::optional<serial_frames> serial_line_frames(int n)
{
    std::lock_guard<std::mutex> hold(lines_lock);
    for (const auto& l : lines)
        if (l->n == n)
            return serial_frames{l->frames_to_gw.load(std::memory_order_relaxed),
                                 l->frames_to_bus.load(std::memory_order_relaxed)};
    return std::nullopt;
}
