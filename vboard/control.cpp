// The board's stand-ins as a person sees and sets them.
#include "control.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;

namespace {

off_t pio_level(unsigned group, unsigned pin)
{
    return static_cast<off_t>(pio_level_at(group, pin));
}

bool process_runs(int pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // An exited gateway its parent has not reaped yet is not running.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
           stat[close_paren + 2] != 'Z';
}

} // namespace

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

std::string set_input(const fs::path& root, int n, const std::string& value)
{
    if (n < 1 || n > static_cast<int>(IO_LINES))
        return "no digital input " + std::to_string(n) + " (inputs 1-" + std::to_string(IO_LINES) + ")";
    if (value != "0" && value != "1")
        return "an input is 0 or 1, not '" + value + "'";
    if (!file_put_u32(root / "dev/pio", pio_level(PIO_INPUT_GROUP, static_cast<unsigned>(n - 1)),
                      value == "1"))
        return "cannot write " + (root / "dev/pio").string();
    return {};
}

std::string set_temperature(const fs::path& root, const std::string& celsius)
{
    char* end = nullptr;
    double t = std::strtod(celsius.c_str(), &end);
    if (celsius.empty() || end != celsius.c_str() + celsius.size() || !std::isfinite(t))
        return "a temperature is a number of degrees Celsius, not '" + celsius + "'";
    if (!write_text(root / "sim/temperature", celsius + "\n"))
        return "cannot write " + (root / "sim/temperature").string();
    return {};
}

std::string set_radio(const fs::path& root, const std::string& mode)
{
    if (mode != "ok" && mode != "silent" && mode != "bad-status" && mode != "transparent")
        return "no radio mode '" + mode + "' (ok, silent, bad-status, transparent)";
    if (!write_text(root / "sim/radio", mode + "\n"))
        return "cannot write " + (root / "sim/radio").string();
    return {};
}

std::string set_line_fault(const fs::path& root, int n, const std::string& mode)
{
    return serial_set_fault(root.string(), n, mode);
}

board_state read_board(const fs::path& root)
{
    board_state s;
    const fs::path pio = root / "dev/pio";
    s.led_run = read_text(root / "sys/class/leds/run/brightness", "-");
    s.led_err = read_text(root / "sys/class/leds/err/brightness", "-");
    for (unsigned p = 0; p < IO_LINES; ++p) {
        s.inputs[p] = file_u32(pio, pio_level(PIO_INPUT_GROUP, p)) != 0;
        s.outputs[p] = file_u32(pio, pio_level(PIO_OUTPUT_GROUP, p)) != 0;
    }
    const off_t reset = pio_level(PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin);
    s.radio_reset_level = file_u32(pio, reset);
    s.radio_reset_writes = file_u32(pio, static_cast<off_t>(PIO_WRITES_AT) + reset);
    s.temperature = read_text(root / "sim/temperature", "25.0");
    s.radio_mode = read_text(root / "sim/radio", "ok");
    s.radio_state = devices_radio_state(root.string());
    for (int n = 1; n <= 4; ++n)
        s.line_faults[n - 1] = read_text(root / "sim" / ("rs485-" + std::to_string(n)), "ok");
    s.watchdog_feeds = file_u32(root / "dev/watchdog", WATCHDOG_COUNT_AT);
    std::string pid = read_text(root / "gateway.pid");
    s.gateway_pid = pid.empty() ? -1 : std::atoi(pid.c_str());
    s.gateway_running = process_runs(s.gateway_pid);
    s.clock_offset = std::atoll(read_text(root / "clock_offset", "0").c_str());
    auto reg = [&](unsigned ref) { return read_register(root, ref).value_or(0); };
    for (unsigned i = 0; i < IO_LINES; ++i)
        s.reg_inputs[i] = reg(REF_INPUT_WORDS + i);
    s.reg_radio = reg(REF_RADIO_STATE);
    for (unsigned i = 0; i < CLOCK_FIELDS; ++i)
        s.reg_clock[i] = reg(REF_CLOCK + i);
    s.reg_trigger = reg(REF_CLOCK_SET);
    std::uint32_t bits = reg(REF_TEMPERATURE) | (static_cast<std::uint32_t>(reg(REF_TEMPERATURE + 1)) << 16);
    std::memcpy(&s.reg_temperature, &bits, sizeof s.reg_temperature);
    return s;
}
