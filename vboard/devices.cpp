// Emulated devices of the virtual board: the TMP100 behind dev/i2c-0 and the
// ZigBee radio module behind dev/ttyS5. Each runs in its own thread and reads
// the simulator's inputs (sim/temperature: a temperature, fail or silent;
// sim/radio: ok, silent, bad-status, transparent, or command, a module found
// in AT command mode) whenever it answers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.hpp"
#include "files.hpp"
#include "pty.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> stopping{false};
std::vector<std::thread> threads;
std::vector<pty_link> links;
std::vector<fs::path> made_links;
fs::path board_root;

void put(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Waits up to timeout for bytes from the gateway's side; empty when none.
std::vector<std::uint8_t> take(int fd, std::chrono::milliseconds timeout)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return {};
    std::array<std::uint8_t, 512> buf{};
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) {
        // Nobody holds the far end open at the moment; do not spin.
        std::this_thread::sleep_for(timeout);
        return {};
    }
    return {buf.begin(), buf.begin() + n};
}

// --- TMP100 ------------------------------------------------------------------

// The sensor's temperature register for a temperature in degrees Celsius:
// 12 bits in steps of 0.0625, two's complement, left-aligned in 16 bits.
std::uint16_t tmp100_register(double celsius)
{
    if (!std::isfinite(celsius))
        celsius = 0.0;
    double steps = std::clamp(std::round(celsius * 16.0), -2048.0, 2047.0);
    auto raw = static_cast<std::int16_t>(static_cast<int>(steps) * 16);
    return static_cast<std::uint16_t>(raw);
}

// What sim/temperature asks of the sensor: a temperature, or one of the
// faults of a dead sensor.
enum class sensor_mode { reading, fail, silent };

sensor_mode tmp100_mode(const std::string& text)
{
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word == "fail")
        return sensor_mode::fail;
    if (word == "silent")
        return sensor_mode::silent;
    return sensor_mode::reading;
}

void tmp100_run(pty_link tty, fs::path root)
{
    const int fd = tty.master;
    // A sensor answers within a millisecond, and the gateway gives it only a
    // few; where allowed, the emulator runs ahead of ordinary work.
    sched_param sp{};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    std::uint8_t config = 0;
    while (!stopping) {
        std::vector<std::uint8_t> chunk = take(fd, 100ms);
        // Each chunk is one bus transfer: a lone byte sets the pointer and
        // the read that follows is answered at once; longer chunks write a
        // register (the gateway sends pointer, value and a pad byte).
        std::size_t i = 0;
        while (i < chunk.size()) {
            std::size_t rest = chunk.size() - i;
            std::uint8_t pointer = chunk[i];
            if (rest == 1) {
                const std::string text = read_text(root / "sim/temperature", "25.0");
                switch (tmp100_mode(text)) {
                case sensor_mode::silent: // a stuck bus: nothing comes back
                    break;
                case sensor_mode::fail:
                    // Not acknowledged: the read ends at once, short of a
                    // register.
                    put(fd, {0xFF});
                    break;
                case sensor_mode::reading:
                    if (pointer == 0) {
                        std::uint16_t reg = tmp100_register(std::strtod(text.c_str(), nullptr));
                        put(fd, {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)});
                    } else if (pointer == 1) {
                        put(fd, {config});
                    }
                    break;
                }
                break;
            }
            if (pointer == 1)
                config = chunk[i + 1];
            i += std::min<std::size_t>(rest, 3);
        }
    }
}

// --- radio module --------------------------------------------------------------

// Guard time around the "+++" escape, and the command-mode time-out.
constexpr auto GUARD_TIME = 200ms;
constexpr auto COMMAND_TIMEOUT = 10s;
// A partial API frame older than this is dropped.
constexpr auto FRAME_GAP = 100ms;

// The reset line: PIO group 2, pin 0, in dev/pio.
constexpr off_t RESET_LEVEL = pio_level_at(PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin);
constexpr off_t RESET_WRITES = PIO_WRITES_AT + RESET_LEVEL;

// The board's UART hands received bytes over as its receive FIFO fills to
// its trigger level, or once the line has been quiet for a few characters.
constexpr std::size_t UART_FIFO_TRIGGER = 8;
constexpr int UART_QUIET_CHARS = 4;

class radio {
public:
    radio(pty_link tty, fs::path root) : fd_(tty.master), tty_(tty), root_(std::move(root)) { }

    void run()
    {
        mode_ = current_mode();
        writes_seen_ = file_u32(root_ / "dev/pio", RESET_WRITES);
        power_up();
        publish();
        while (!stopping) {
            std::vector<std::uint8_t> chunk = take(fd_, 20ms);
            auto now = steady::now();
            watch_mode();
            watch_reset_line();
            if (!chunk.empty())
                receive(chunk, now);
            if (escape_pending_ && now - last_rx_ >= GUARD_TIME) {
                escape_pending_ = false;
                command_mode_ = true;
                command_since_ = now;
                answer_text("OK\r");
            }
            if (command_mode_ && now - command_since_ >= COMMAND_TIMEOUT)
                command_mode_ = false;
            publish();
        }
    }

private:
    int fd_;
    pty_link tty_;
    fs::path root_;
    std::string mode_ = "ok";
    bool held_in_reset_ = false;
    bool command_mode_ = false;
    std::uint8_t ap_ = 1;
    std::uint32_t writes_seen_ = 0;
    unsigned resets_ = 0;
    unsigned answered_ = 0;
    steady::time_point last_rx_ = steady::now();
    steady::time_point command_since_{};
    int plus_ = 0;
    bool escape_pending_ = false;
    std::vector<std::uint8_t> frame_;
    std::string line_;
    std::string published_;

    std::string current_mode() { return read_text(root_ / "sim/radio", "ok"); }

    // Power-up API mode: 0 for a module left in transparent mode.
    std::uint8_t default_ap() const { return mode_ == "transparent" ? 0 : 1; }

    // Mode "command": a module found in AT command mode, as one that an
    // initialisation left there before "ATCN"; it comes up in it after every
    // reset, and goes into it when switched to this mode on a running board.
    // Otherwise it answers as in mode ok, and "ATCN" or its own time-out end
    // command mode as ever.
    void enter_command_mode()
    {
        command_mode_ = true;
        command_since_ = steady::now();
        line_.clear();
    }

    void power_up()
    {
        command_mode_ = false;
        escape_pending_ = false;
        plus_ = 0;
        frame_.clear();
        line_.clear();
        ap_ = default_ap();
        if (mode_ == "command")
            enter_command_mode();
    }

    void watch_mode()
    {
        std::string m = current_mode();
        if (m == mode_)
            return;
        mode_ = m;
        // Switched into transparent on a running board: as if someone had
        // set AP 0 on the module.
        if (mode_ == "transparent")
            ap_ = 0;
        if (mode_ == "command")
            enter_command_mode();
    }

    // A pulse (level 0, then 1) restarts the module. The write count tells
    // a pulse that ended between two looks.
    void watch_reset_line()
    {
        const fs::path pio = root_ / "dev/pio";
        std::uint32_t writes = file_u32(pio, RESET_WRITES);
        if (writes == writes_seen_)
            return;
        std::uint32_t level = file_u32(pio, RESET_LEVEL);
        if (level == 0) {
            held_in_reset_ = true;
        } else if (held_in_reset_ || writes - writes_seen_ >= 2) {
            held_in_reset_ = false;
            ++resets_;
            power_up();
        }
        writes_seen_ = writes;
    }

    void answer(const std::vector<std::uint8_t>& bytes)
    {
        if (mode_ == "silent" || held_in_reset_ || bytes.empty())
            return;
        send_as_uart(bytes);
        ++answered_;
    }

    // An answer crosses the line at the baud rate the gateway set on its
    // side (10 bit times a character) and reaches the gateway in pieces of
    // at most a FIFO's trigger level, each next piece a few character
    // times after the last.
    void send_as_uart(const std::vector<std::uint8_t>& bytes)
    {
        const auto char_time = std::chrono::nanoseconds(10'000'000'000LL / pty_baud(tty_));
        auto at = steady::now();
        for (std::size_t i = 0; i < bytes.size(); i += UART_FIFO_TRIGGER) {
            const std::size_t n = std::min(UART_FIFO_TRIGGER, bytes.size() - i);
            at += static_cast<long>(n) * char_time + (i > 0 ? UART_QUIET_CHARS * char_time : 0ns);
            std::this_thread::sleep_until(at);
            put(fd_,
                {bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(i + n)});
        }
    }

    void answer_text(const std::string& t) { answer({t.begin(), t.end()}); }

    void receive(const std::vector<std::uint8_t>& chunk, steady::time_point now)
    {
        const auto silence = now - last_rx_;
        last_rx_ = now;
        if (held_in_reset_ || mode_ == "silent")
            return;
        // "+++" followed by the guard time of silence asks for command mode.
        for (std::uint8_t b : chunk)
            plus_ = (!command_mode_ && b == '+') ? plus_ + 1 : 0;
        escape_pending_ = plus_ == 3;
        if (escape_pending_)
            return;
        if (command_mode_) {
            command_since_ = now;
            std::string out;
            for (std::uint8_t b : chunk) {
                if (b != '\r') {
                    if (line_.size() < 80)
                        line_ += static_cast<char>(b);
                    continue;
                }
                out += command(line_);
                line_.clear();
            }
            // One reply for the commands of one write, as the module's
            // output buffer sends them.
            answer_text(out);
            return;
        }
        if (ap_ != 1) {
            frame_.clear(); // transparent: bytes go out over the air
            return;
        }
        if (silence > FRAME_GAP)
            frame_.clear();
        frame_.insert(frame_.end(), chunk.begin(), chunk.end());
        api_frames();
    }

    std::string command(std::string l)
    {
        for (char& c : l)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (l.empty())
            return "";
        if (l.rfind("AT", 0) != 0)
            return "ERROR\r";
        std::string cmd = l.substr(2);
        if (cmd == "CN") {
            command_mode_ = false;
        } else if (cmd == "RE") {
            ap_ = default_ap();
        } else if (cmd.rfind("AP", 0) == 0) {
            std::string arg = cmd.substr(2);
            if (arg.empty()) {
                char v[8];
                std::snprintf(v, sizeof v, "%X\r", ap_);
                return v;
            }
            if (arg != "0" && arg != "1" && arg != "2")
                return "ERROR\r";
            ap_ = static_cast<std::uint8_t>(arg[0] - '0');
        }
        return "OK\r";
    }

    void api_frames()
    {
        for (;;) {
            auto start = std::find(frame_.begin(), frame_.end(), 0x7E);
            frame_.erase(frame_.begin(), start);
            if (frame_.size() < 3)
                return;
            std::size_t len = static_cast<std::size_t>(frame_[1] << 8 | frame_[2]);
            if (len == 0 || len > 256) {
                frame_.erase(frame_.begin());
                continue;
            }
            if (frame_.size() < len + 4)
                return;
            std::uint8_t sum = 0;
            for (std::size_t i = 3; i < len + 4; ++i)
                sum = static_cast<std::uint8_t>(sum + frame_[i]);
            if (sum != 0xFF) {
                frame_.erase(frame_.begin());
                continue;
            }
            std::vector<std::uint8_t> f(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(len + 4));
            frame_.erase(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(len + 4));
            api_frame(f, len);
            if (ap_ != 1) {
                frame_.clear();
                return;
            }
        }
    }

    //   request:  7E len 08 id c0 c1 [parameter] cs
    //   answer:   7E len 88 id c0 c1 status [data] cs
    void api_frame(const std::vector<std::uint8_t>& f, std::size_t len)
    {
        if (f[3] != 0x08 || len < 4)
            return;
        const std::uint8_t id = f[4];
        const bool is_ap = f[5] == 'A' && f[6] == 'P';
        const std::vector<std::uint8_t> param(f.begin() + 7, f.begin() + static_cast<std::ptrdiff_t>(3 + len));
        const std::uint8_t status = mode_ == "bad-status" ? 1 : 0;
        std::vector<std::uint8_t> data;
        if (is_ap && param.empty())
            data.push_back(ap_);
        std::vector<std::uint8_t> out = {0x7E, 0,     static_cast<std::uint8_t>(5 + data.size()), 0x88, id, f[5],
                                         f[6], status};
        out.insert(out.end(), data.begin(), data.end());
        std::uint8_t sum = 0;
        for (std::size_t i = 3; i < out.size(); ++i)
            sum = static_cast<std::uint8_t>(sum + out[i]);
        out.push_back(static_cast<std::uint8_t>(0xFF - sum));
        answer(out);
        if (is_ap && !param.empty() && status == 0 && param[0] <= 2)
            ap_ = param[0];
    }

    void publish()
    {
        std::string s = std::string(held_in_reset_ ? "held in reset" : "running") + ", API mode " +
                        std::to_string(ap_) + (command_mode_ ? ", in command mode" : "") + ", resets " +
                        std::to_string(resets_) + ", answers " + std::to_string(answered_);
        if (s == published_)
            return;
        published_ = s;
        write_text(root_ / "radio.state", s + "\n");
    }
};

void radio_run(pty_link tty, fs::path root)
{
    radio r(tty, std::move(root));
    r.run();
}

bool start_pty(const fs::path& link, int vmin, int vtime, void (*body)(pty_link, fs::path), const fs::path& root)
{
    pty_link p = pty_create(link.string(), vmin, vtime);
    if (p.master < 0)
        return false;
    links.push_back(p);
    made_links.push_back(link);
    threads.emplace_back(body, p, root);
    return true;
}

} // namespace

void devices_start(const std::string& root_name, const without_set& without)
{
    const fs::path root = root_name;
    board_root = root;
    stopping = false;
    std::error_code ec;
    fs::remove(root / "radio.state", ec);
    // A link left by an earlier run would point at some other terminal.
    if (without.count("i2c-0"))
        fs::remove(root / "dev/i2c-0", ec);
    else
        start_pty(root / "dev/i2c-0", 0, 10, tmp100_run, root);
    if (without.count("ttyS5"))
        fs::remove(root / "dev/ttyS5", ec);
    else
        start_pty(root / "dev/ttyS5", 1, 0, radio_run, root);
}

void devices_stop()
{
    stopping = true;
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    std::error_code ec;
    if (!board_root.empty())
        fs::remove(board_root / "radio.state", ec);
    for (const fs::path& p : made_links)
        fs::remove(p, ec);
    made_links.clear();
    for (const pty_link& p : links) {
        close(p.master);
        close(p.slave);
    }
    links.clear();
}

std::string devices_radio_state(const std::string& root)
{
    return read_text(fs::path(root) / "radio.state", "not running");
}
