// The board's stand-ins as a person sees and sets them.
#include "control.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "names.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;

namespace {

// Accepted word for word, and listed in this order when check_radio refuses one. set_radio writes
// the word unchanged, so whatever reads sim/radio must know each of them.
constexpr std::array<std::string_view, 4> RADIO_MODES = {"ok", "silent", "bad-status", "transparent"};
// A dead sensor instead of a temperature: every read fails at once, or
// nothing answers.
constexpr std::array<std::string_view, 2> SENSOR_FAULTS = {"fail", "silent"};
constexpr std::array<std::string_view, 4> LINE_FAULTS = {"ok", "drop", "corrupt", "noise"};
// What the sensor's register holds: 12 bits of sixteenths of a degree.
constexpr double TEMP_MIN = -128.0;
// Twelve signed bits run from -2048 to 2047, and 2047 / 16 = 127.9375.
constexpr double TEMP_MAX = 127.9375;

// Group and pin give the place of a level word in dev/pio. Pins count from 0 here, while people
// number inputs from 1.
off_t pio_level(unsigned group, unsigned pin)
{
    return static_cast<off_t>(pio_level_at(group, pin));
}

// How long ago a file was last written, in seconds.
std::optional<double> age_of(const fs::path& p)
{
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return std::nullopt;
    // File times are wall clock times, so the age needs the same clock; setting the clock back can
    // make it negative.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and the sum still comes out right: written at 8.9 s and
    // read at 10.1 s gives 2 - 0.8 = 1.2.
    return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
           static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

bool process_runs(pid_t pid)
{
    // Signal 0 only asks whether the process is there. Zero and negative numbers are stopped
    // first, because kill would take them as process groups or as every process.
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    // An exited gateway its parent has not reaped yet is not running.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the name in parentheses, and the name may itself contain ")", so
    // the last one is searched: in "812 (a) b) Z 1" the letter is two past it. If the text cannot
    // be read this way, kill's answer stands and the process counts as running.
    std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Where this process's settings come from; guarded by source_lock (the
// page's workers set stand-ins side by side).
std::mutex source_lock;
// Holds until set_setting_source is called, so a plain command need not name itself.
std::string setting_source = "command line";
// The log keeps its last lines: past this size it is cut to its second half.
constexpr std::uintmax_t LOG_MOST_BYTES = 16384;

// Called once a setting has been made. A log that cannot be opened is passed over silently, since
// the setting is already in force.
void log_setting(const fs::path& root, const std::string& what)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    char when[32] = "-";
    if (gmtime_r(&now.tv_sec, &tm))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // Held to the end of the function, so that besides reading setting_source, threads of this
    // process do not trim the file under each other.
    std::lock_guard<std::mutex> hold(source_lock);
    const fs::path log = root / "settings.log";
    const std::string line = std::string(when) + " " + setting_source + ": " + what + "\n";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write, so that lines from the page and from commands never mix.
    (void)!write(fd, line.data(), line.size());
    close(fd);
    std::error_code ec;
    // On failure file_size returns the largest value and sets ec, so the size test alone would
    // pass; !ec has to be looked at after the call.
    if (fs::file_size(log, ec) > LOG_MOST_BYTES && !ec) {
        std::string all = read_file(log);
        // Cuts at the first line end from the middle on, so the kept part starts with a whole
        // line: of 16400 bytes with a line end at 8230, bytes from 8231 on stay.
        std::size_t cut = all.find('\n', all.size() / 2);
        write_text(log, cut == std::string::npos ? std::string() : all.substr(cut + 1));
    }
}

// A number 1..hi (an input, a line).
std::string check_number(const std::string& n, unsigned hi, const char* what)
{
    return whole_number(n, 1, hi) ? std::string() : std::string(what) + " must be 1-" + std::to_string(hi) + ": " + n;
}

} // namespace

// The whole text must be the number: "", " 5", "+5" and "5x" give nothing, as does a value too big
// for long. Both bounds are included.
std::optional<long> whole_number(const std::string& text, long lo, long hi)
{
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

bool is_reference(unsigned ref)
{
    return std::any_of(REG_AREAS.begin(), REG_AREAS.end(), [&](const reg_area_t& a) { return a.holds(ref); });
}

std::optional<std::uint16_t> read_register(const fs::path& root, unsigned ref)
{
    return image_get(root / "dev/fram", ref);
}

bool board_running(const fs::path& root)
{
    // Opened without O_CREAT, so asking about a directory never leaves a lock file in it.
    int fd = open((root / "vboard.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock is refused only while somebody holds an exclusive one, so two processes asking
    // at once do not take each other for a running board. Closing the descriptor drops the lock
    // again.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

pid_t pid_file(const fs::path& p)
{
    // The upper bound keeps the cast within pid_t. A file without a valid number gives -1, which
    // process_runs turns away.
    return static_cast<pid_t>(whole_number(read_text(p), 1, 1L << 30).value_or(-1));
}

std::string check_input(const std::string& n, const std::string& value)
{
    if (std::string e = check_number(n, IO_LINES, "input number"); !e.empty())
        return e;
    if (value != "0" && value != "1")
        return "input value must be 0 or 1: " + value;
    return {};
}

std::string check_temperature(const std::string& t)
{
    if (one_of(SENSOR_FAULTS, t))
        return {};
    double c = 0;
    // A plain decimal: no exponent, which nobody means for a temperature.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), c, std::chars_format::fixed);
    // In fixed format "1e2" stops at the "e" and fails the end test. from_chars also reads "nan"
    // and "inf"; NaN would slip through both range comparisons below, hence isfinite.
    if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(c))
        return "temperature is not a number of degrees Celsius: " + t;
    if (c < TEMP_MIN || c > TEMP_MAX)
        return "temperature outside the sensor's range (-128 to 127.9375 C): " + t;
    return {};
}

std::string check_radio(const std::string& mode)
{
    if (!one_of(RADIO_MODES, mode))
        return "unknown radio mode: " + mode + " (" + joined(RADIO_MODES) + ")";
    return {};
}

std::string check_line_fault(const std::string& n, const std::string& fault)
{
    if (std::string e = check_number(n, RS485_LINES, "line number"); !e.empty())
        return e;
    if (!one_of(LINE_FAULTS, fault))
        return "unknown line fault: " + fault + " (" + joined(LINE_FAULTS) + ")";
    return {};
}

std::string set_input(const fs::path& root, const std::string& n, const std::string& value)
{
    // Checked again here, so the setter keeps its rules whoever calls it, and the dereference of
    // whole_number below relies on it.
    if (std::string e = check_input(n, value); !e.empty())
        return e;
    const fs::path pio = root / "dev/pio";
    if (!fs::exists(pio))
        return "no dev/pio on board " + root.string();
    // Input 1 is pin 0.
    auto line = static_cast<unsigned>(*whole_number(n, 1, IO_LINES) - 1);
    if (!file_put_u32(pio, pio_level(PIO_INPUT_GROUP, line), value == "1"))
        return "cannot write " + pio.string();
    // Reached only after the write succeeded, so the log lists settings that were made.
    log_setting(root, "input " + n + " " + value);
    return {};
}

std::string set_temperature(const fs::path& root, const std::string& celsius)
{
    if (std::string e = check_temperature(celsius); !e.empty())
        return e;
    // The text is stored as given, number or fault word, and read_board hands the same text back.
    if (!write_text(root / "sim/temperature", celsius + "\n"))
        return "cannot write " + (root / "sim/temperature").string();
    log_setting(root, "temperature " + celsius);
    return {};
}

std::string set_radio(const fs::path& root, const std::string& mode)
{
    if (std::string e = check_radio(mode); !e.empty())
        return e;
    if (!write_text(root / "sim/radio", mode + "\n"))
        return "cannot write " + (root / "sim/radio").string();
    log_setting(root, "radio " + mode);
    return {};
}

std::string set_line_fault(const fs::path& root, const std::string& n, const std::string& fault)
{
    if (std::string e = check_line_fault(n, fault); !e.empty())
        return e;
    // The line number stays counted from 1 here, unlike the input number in set_input.
    std::string why = serial_set_fault(root.string(), static_cast<int>(*whole_number(n, 1, RS485_LINES)), fault);
    if (why.empty())
        log_setting(root, "line " + n + " " + fault);
    return why;
}

void set_setting_source(const std::string& source)
{
    std::lock_guard<std::mutex> hold(source_lock);
    setting_source = source;
}

// Returns at most the given number of lines, the newest ones, oldest first.
std::vector<std::string> settings_log(const fs::path& root, std::size_t most)
{
    std::vector<std::string> lines;
    std::string all = read_file(root / "settings.log");
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos)
            break; // a line still being written
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    // With 5 lines and most = 3 the first 2 go. Without the test, a short log would put the end of
    // the range before its beginning.
    if (lines.size() > most)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(most));
    return lines;
}

// Takes what it finds and never refuses: a file that is missing leaves a default such as "-", "ok"
// or 0, and the has_ fields tell a missing device from one that reads zero.
board_state read_board(const fs::path& root)
{
    board_state s;
    s.vboard_running = board_running(root);
    s.vboard_pid = pid_file(root / "vboard.pid");
    s.gateway_pid = pid_file(root / "gateway.pid");
    // The pid counts only while vboard holds its lock; after a stop the number in the file may
    // belong to some other process.
    s.gateway_running = s.vboard_running && process_runs(s.gateway_pid);
    s.watchdog_restarts = read_text(root / "watchdog_restarts", "0");
    s.tcp_port = read_text(root / "tcp_port", "-");
    s.tls_port = read_text(root / "tls_port", "-");
    const fs::path wd = root / "dev/watchdog";
    s.has_watchdog = fs::exists(wd);
    s.watchdog_feeds = file_u32(wd, WATCHDOG_COUNT_AT);
    // Before the first feed, the file's time says nothing about feeding, so no age is given.
    if (s.watchdog_feeds > 0)
        s.feed_age = age_of(wd);
    s.led_run = read_text(root / "sys/class/leds/run/brightness", "-");
    s.led_err = read_text(root / "sys/class/leds/err/brightness", "-");
    const fs::path pio = root / "dev/pio";
    s.has_pio = fs::exists(pio);
    for (unsigned p = 0; p < IO_LINES; ++p) {
        s.inputs[p] = file_u32(pio, pio_level(PIO_INPUT_GROUP, p)) != 0;
        s.outputs[p] = file_u32(pio, pio_level(PIO_OUTPUT_GROUP, p)) != 0;
    }
    const off_t reset = pio_level(PIO_RADIO_RESET.group, PIO_RADIO_RESET.pin);
    s.radio_reset_level = file_u32(pio, reset);
    // The write counters are laid out like the levels, PIO_WRITES_AT bytes further on, so the same
    // offset finds both.
    s.radio_reset_writes = file_u32(pio, static_cast<off_t>(PIO_WRITES_AT) + reset);
    s.temperature = read_text(root / "sim/temperature", "25.0");
    s.radio_mode = read_text(root / "sim/radio", "ok");
    s.radio_state = devices_radio_state(root.string());
    for (unsigned n = 1; n <= RS485_LINES; ++n)
        s.line_faults[n - 1] = read_text(root / "sim" / ("rs485-" + std::to_string(n)), "ok");
    // The full range of long is allowed, so 0 replaces only text that is not a number or does not
    // fit.
    s.clock_offset = whole_number(read_text(root / "clock_offset", "0"), std::numeric_limits<long>::min(),
                                  std::numeric_limits<long>::max())
                         .value_or(0);
    s.has_fram = fs::exists(root / "dev/fram");
    auto reg = [&](unsigned ref) { return read_register(root, ref).value_or(0); };
    for (unsigned i = 0; i < IO_LINES; ++i)
        s.reg_inputs[i] = reg(REF_INPUT_WORDS + i);
    s.reg_radio = reg(REF_RADIO_STATE);
    for (unsigned i = 0; i < CLOCK_FIELDS; ++i)
        s.reg_clock[i] = reg(REF_CLOCK + i);
    s.reg_trigger = reg(REF_CLOCK_SET);
    // The low word comes first: 20.5 is 0x41A40000, held as 0x0000 and then 0x41A4. The cast
    // before the shift keeps the high word out of a signed int's sign bit.
    std::uint32_t bits = reg(REF_TEMPERATURE) | (static_cast<std::uint32_t>(reg(REF_TEMPERATURE + 1)) << 16);
    // Copies the bit pattern into the float; an assignment would convert the integer's value
    // instead.
    std::memcpy(&s.reg_temperature, &bits, sizeof s.reg_temperature);
    return s;
}
