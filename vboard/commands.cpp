// The commands on a board that runs (or ran): what `state` shows, and the
// setters, which check their value before they touch the board.
#include "commands.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "cli.hpp"
#include "common/layout.hpp"
#include "control.hpp"
#include "files.hpp"

namespace fs = std::filesystem;

namespace {

// A board is a directory vboard has laid out (or is running on).
bool is_board(const fs::path& root)
{
    // Either mark is enough. The lock file counts by being there, not by being held, so a board
    // that has stopped can still be shown and set.
    return fs::exists(root / "sim/temperature") || fs::exists(root / "vboard.lock");
}

// Gives DIR back as it was typed, so a relative path stays relative and the messages that need a
// full one make it absolute themselves.
fs::path existing_board(const std::string& dir)
{
    if (!is_board(dir))
        throw refusal("no board at " + dir + " (start one with: vboard run " + dir + ")");
    return dir;
}

// "1-4096, 10001-14096, ...", the reference numbers there are.
std::string reference_ranges()
{
    std::string all;
    for (const reg_area_t& a : REG_AREAS)
        all += (all.empty() ? "" : ", ") + std::to_string(a.first) + "-" + std::to_string(a.last());
    return all;
}

// Wants exactly n words and must run before a command indexes args. The first word too many is
// args[n]: with n = 2, "b 20 30" is refused naming "30".
void check_count(const std::vector<std::string>& args, std::size_t n, const char* what)
{
    if (args.size() < n)
        throw usage_error(std::string("missing argument: ") + what);
    if (args.size() > n)
        throw usage_error("too many arguments: " + args[n] + " ... (" + what + ")");
}

void show_process_state(const board_state& s)
{
    // vboard_running comes from the lock, vboard_pid from a file. A pid without a held lock is
    // therefore one that was left behind; pid_file gives -1 when there is no usable number.
    if (s.vboard_running)
        std::printf("vboard: running, pid %d\n", s.vboard_pid);
    else if (s.vboard_pid > 0)
        std::printf("vboard: not running (the last one, pid %d, did not stop cleanly)\n", s.vboard_pid);
    else
        std::printf("vboard: not running\n");
    // read_board sets gateway_running only when vboard runs as well, so the last branch is the
    // stopped board, where the restart count is left out.
    if (s.gateway_running)
        std::printf("gateway: running, pid %d, restarted by the watchdog %s times\n", s.gateway_pid,
                    s.watchdog_restarts.c_str());
    else if (s.vboard_running)
        std::printf("gateway: not running (restarted by the watchdog %s times)\n", s.watchdog_restarts.c_str());
    else
        std::printf("gateway: not running\n");
    if (s.vboard_running)
        std::printf("Modbus TCP port: %s, TLS port: %s\n", s.tcp_port.c_str(), s.tls_port.c_str());
    // Tested before the count, because a missing dev/watchdog must not read as a watchdog with 0
    // feeds. feed_age is filled only when there were feeds.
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

// The fixed registers come from the snapshot s, but those in refs are read from the image here, so
// on a running board they can be slightly newer.
void show_registers(const fs::path& root, const board_state& s, const std::vector<unsigned>& refs)
{
    // Without this return the fields of s would print as plausible zeros, since read_board puts 0
    // for each register it cannot read.
    if (!s.has_fram) {
        std::printf("registers: none (no dev/fram)\n");
        return;
    }
    constexpr unsigned in = REF_INPUT_WORDS, clk = REF_CLOCK, temp_ref = REF_TEMPERATURE;
    // The formats below spell out four inputs and seven clock fields. If either count changes, the
    // build stops here until they are adapted.
    static_assert(IO_LINES == 4 && CLOCK_FIELDS == 7);
    const auto& i = s.reg_inputs;
    std::printf("registers: inputs %u-%u = %u %u %u %u, radio %u = %u\n", in, in + 3, i[0], i[1], i[2], i[3],
                REF_RADIO_STATE, s.reg_radio);
    const auto& c = s.reg_clock;
    // The year register holds two digits after a printed "20": 25 shows as 2025. The weekday sits
    // between the date and the time, so c[4] is the hour.
    std::printf("clock %u-%u = 20%02u-%02u-%02u weekday %u %02u:%02u:%02u, trigger %u = %u\n", clk, clk + 6, c[0], c[1],
                c[2], c[3], c[4], c[5], c[6], REF_CLOCK_SET, s.reg_trigger);
    // NaN in the register pair means there is no temperature to show, and is said in words.
    if (std::isnan(s.reg_temperature))
        std::printf("temperature %u-%u = no reading\n", temp_ref, temp_ref + 1);
    else
        std::printf("temperature %u-%u = %g\n", temp_ref, temp_ref + 1, static_cast<double>(s.reg_temperature));
    for (unsigned r : refs) {
        // A reference without a value prints "(none)", which keeps it apart from a register that
        // holds 0.
        auto v = image_get(root / "dev/fram", r);
        if (v)
            std::printf("%u = %u\n", r, *v);
        else
            std::printf("%u = (none)\n", r);
    }
}

// A setter of the board, as the page's: its value checked first (a usage
// error, nothing created), then the board.
int set_on_board(const std::string& dir, const std::string& check,
                 const std::function<std::string(const fs::path&)>& set)
{
    // The caller has already worked out check, so a bad value ends with status 2 even when DIR is
    // no board at all.
    if (!check.empty())
        throw usage_error(check);
    const fs::path root = existing_board(dir);
    // The setters return an empty string for success and otherwise the reason, which becomes a
    // refusal with status 1.
    if (std::string why = set(root); !why.empty())
        throw refusal(why);
    return 0;
}

} // namespace

int cmd_state(const std::vector<std::string>& args)
{
    if (args.empty())
        throw usage_error("missing argument: DIR");
    // All references are parsed before the board is looked at, so one bad word stops the command
    // before it prints anything.
    std::vector<unsigned> refs;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The bounds keep the cast to unsigned lossless; is_reference then turns away numbers that
        // fall in a gap between two areas.
        auto r = whole_number(args[i], 1, HOLD_AREA.last());
        if (!r || !is_reference(static_cast<unsigned>(*r)))
            throw usage_error("not a register reference: " + args[i] + " (" + reference_ranges() + ")");
        refs.push_back(static_cast<unsigned>(*r));
    }
    const fs::path root = existing_board(args[0]);
    // One snapshot serves the whole printout. Its fields are read one after another from separate
    // files, so a running board can change between them.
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
    // The setting is either a sensor fault word or a number, and the number is printed as text
    // without being parsed.
    if (s.temperature == "fail" || s.temperature == "silent")
        std::printf("temperature: sensor %s\n", s.temperature == "fail" ? "fails every read" : "silent");
    else
        std::printf("temperature: %s C\n", s.temperature.c_str());
    std::printf("radio: mode=%s %s\n", s.radio_mode.c_str(), s.radio_state.c_str());
    show_registers(root, s, refs);
    return 0;
}

int cmd_where(const std::vector<std::string>& args)
{
    check_count(args, 1, "DIR");
    const fs::path root = existing_board(args[0]);
    // Checked before connect is read, so that what the file says is shown only while the board's
    // lock is held.
    if (!read_board(root).vboard_running)
        throw refusal("the board at " + fs::absolute(root).lexically_normal().string() +
                      " is not running (start it with: vboard run " + args[0] + ")");
    // The lock is held but there is no text yet: vboard is between starting and knowing its
    // addresses.
    const std::string where = read_file(root / "connect");
    if (where.empty())
        throw refusal("the board at " + fs::absolute(root).lexically_normal().string() +
                      " is starting; where to connect is not known yet");
    std::fputs(where.c_str(), stdout);
    return 0;
}

int cmd_set_input(const std::vector<std::string>& args)
{
    check_count(args, 3, "DIR N 0|1");
    // The value is checked here and again inside set_input. The lambda may hold args by reference
    // because set_on_board calls it before returning.
    return set_on_board(args[0], check_input(args[1], args[2]),
                        [&](const fs::path& root) { return set_input(root, args[1], args[2]); });
}

int cmd_set_temp(const std::vector<std::string>& args)
{
    check_count(args, 2, "DIR CELSIUS|fail|silent");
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
    // A fault that passes the check can still fail on the board; the reason set_line_fault returns
    // is then the refusal.
    return set_on_board(args[0], check_line_fault(args[1], args[2]),
                        [&](const fs::path& root) { return set_line_fault(root, args[1], args[2]); });
}
