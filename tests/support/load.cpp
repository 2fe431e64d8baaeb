// The board under load: see load.hpp.
#include "support/load.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Drives a test board with many masters and disturbances at once and gathers what they saw.
// run_load starts a thread per task, each looping until stop is set and adding to the counters of
// one shared_state on run_load's stack. TCP and RTU masters share master_round, which writes
// values and compares what comes back; a failed round becomes a fault text, or for an unanswered
// RTU request a count. Once the time is up, run_load watches the counters until the wanted work is
// done or nothing moves, then sets stop, joins the threads and fills the result.
struct shared_state {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> tcp{0}, rtu{0}, rtu_lost{0}, connects{0}, toggles{0}, clocks{0}, radios{0};
    std::mutex m;
    std::vector<std::string> faults;

    // Called from any of the load threads, hence the lock. Only the first 100 texts are kept, so a
    // board that fails constantly cannot grow the list without end.
    void fault(const std::string& what)
    {
        std::lock_guard lock(m);
        if (faults.size() < 100)
            faults.push_back(what);
    }
};

// Sleeps in short steps so that the end of the run is not held up.
void nap(const shared_state& s, std::chrono::milliseconds d)
{
    auto end = std::chrono::steady_clock::now() + d;
    // A step is at most 20 ms, so a thread in a 1500 ms nap still notices stop within about one
    // step.
    while (!s.stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
}

// One master's round of exchanges on its own registers and coils, each
// answer checked against what it wrote. Returns the number of exchanges
// done, or -1 after the first fault (described in why; timed_out when no
// answer came at all).
int master_round(modbus_t* ctx, int regs, int coils, unsigned round, std::string& why, bool& timed_out)
{
    int done = 0;
    // Cleared up front and set only by a failed call, so a wrong answer leaves it false and the
    // RTU master reports it as a fault, not as a lost frame.
    timed_out = false;
    // Each request's result is looked at before the next call.
    auto check = [&](bool ok, const char* what) {
        if (ok) {
            ++done;
            return true;
        }
        // errno still belongs to the call just made, because check runs right after it; another
        // request in between could overwrite it.
        timed_out = errno == ETIMEDOUT;
        why = std::string(what) + ": " + modbus_strerror(errno);
        return false;
    };
    // Compares data already received, so it neither counts an exchange nor touches timed_out.
    auto same = [&](bool ok, const char* what) {
        if (!ok)
            why = std::string(what) + " from what was written";
        return ok;
    };
    // The values move by 31 each round and by 7 per register, so data left from the round before
    // cannot pass. With regs 1000, round 2 writes 1062, 1069, 1076 and so on.
    std::uint16_t vals[10], got[10] = {};
    for (unsigned i = 0; i < 10; ++i)
        vals[i] = static_cast<std::uint16_t>(round * 31 + i * 7 + static_cast<unsigned>(regs));
    if (!check(modbus_write_registers(ctx, regs, 10, vals) == 10, "write registers"))
        return -1;
    if (!check(modbus_read_registers(ctx, regs, 10, got) == 10, "read registers"))
        return -1;
    if (!same(std::equal(vals, vals + 10, got), "registers read back differ"))
        return -1;
    if (!check(modbus_write_register(ctx, regs + 10, static_cast<std::uint16_t>(round)) == 1, "write register"))
        return -1;
    std::uint16_t one = 0;
    if (!check(modbus_read_registers(ctx, regs + 10, 1, &one) == 1, "read register"))
        return -1;
    if (!same(one == static_cast<std::uint16_t>(round), "register read back differs"))
        return -1;
    // Every third coil is on and the pattern shifts each round: round 1 sets coils 2, 5, 8 and 11.
    // The 14th coil is written singly and follows the round's lowest bit.
    std::uint8_t bits[13], back[14] = {};
    for (unsigned i = 0; i < 13; ++i)
        bits[i] = static_cast<std::uint8_t>(((round + i) % 3) == 0);
    if (!check(modbus_write_bits(ctx, coils, 13, bits) == 13, "write coils"))
        return -1;
    if (!check(modbus_write_bit(ctx, coils + 13, static_cast<int>(round & 1)) == 1, "write coil"))
        return -1;
    if (!check(modbus_read_bits(ctx, coils, 14, back) == 14, "read coils"))
        return -1;
    if (!same(std::equal(bits, bits + 13, back) && back[13] == (round & 1), "coils read back differ"))
        return -1;
    // Inputs, clock and input registers are not this master's own and other threads may be
    // changing them, so only the number of values returned is checked.
    std::uint8_t inputs[8];
    if (!check(modbus_read_input_bits(ctx, 0, 8, inputs) == 8, "read discrete inputs"))
        return -1;
    std::uint16_t clock[7], ir[4];
    if (!check(modbus_read_registers(ctx, 10, 7, clock) == 7, "read clock"))
        return -1;
    if (!check(modbus_read_input_registers(ctx, 0, 4, ir) == 4, "read input registers"))
        return -1;
    // A full round gives 10, one for each request. A round that fails gives -1, and its earlier
    // good exchanges are not counted.
    return done;
}

// The caller owns the returned context and releases it with drop. A failed connect still leaves a
// context to free, which is done here before nullptr is returned.
modbus_t* tcp_connect(const test_board& b, std::chrono::seconds timeout)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", b.tcp_port());
    if (ctx == nullptr)
        return nullptr;
    modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(timeout.count()), 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Takes the pointer by reference to null it: the master loops read nullptr as "connect again", and
// a second drop then does nothing.
void drop(modbus_t*& ctx)
{
    if (ctx == nullptr)
        return;
    modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
}

void tcp_master(const test_board& b, shared_state& s, const load_options& o, int k, bool churn)
{
    // Each master needs ranges of its own or the read-back checks would see another's writes. A
    // round uses 11 of the 20 registers and 14 of the 16 coils; master 9 starts at register 1180
    // and coil 1144. From k = 100 the registers would run into those of the RTU masters at 3000
    // and up.
    const int regs = 1000 + 20 * k, coils = 1000 + 16 * k;
    modbus_t* ctx = nullptr;
    for (unsigned round = 0; !s.stop; ++round) {
        if (ctx == nullptr) {
            ctx = tcp_connect(b, o.response_timeout);
            if (ctx == nullptr) {
                s.fault("tcp master " + std::to_string(k) + ": connect: " + modbus_strerror(errno));
                nap(s, 200ms);
                continue;
            }
            ++s.connects;
        }
        std::string why;
        bool timed_out;
        int n = master_round(ctx, regs, coils, round, why, timed_out);
        if (n < 0) {
            s.fault("tcp master " + std::to_string(k) + " round " + std::to_string(round) + ": " + why);
            // The next round starts on a new connection, so a late answer to the failed request
            // cannot be read as the answer to a later one.
            drop(ctx);
            continue;
        }
        s.tcp += static_cast<std::uint64_t>(n);
        if (churn)
            drop(ctx);
        if (o.tcp_pause.count() > 0)
            std::this_thread::sleep_for(o.tcp_pause);
    }
    drop(ctx);
}

void rtu_master(const test_board& b, shared_state& s, int line)
{
    const std::string port = (b.root() / ("bus/rs485-" + std::to_string(line))).string();
    const int regs = 3000 + 20 * line, coils = 3000 + 16 * line;
    modbus_t* ctx = nullptr;
    for (unsigned round = 0; !s.stop; ++round) {
        if (ctx == nullptr) {
            ctx = modbus_new_rtu(port.c_str(), 9600, 'N', 8, 1);
            modbus_set_slave(ctx, 1);
            modbus_set_response_timeout(ctx, 2, 0);
            if (modbus_connect(ctx) != 0) {
                s.fault("rtu line " + std::to_string(line) + ": open: " + modbus_strerror(errno));
                modbus_free(ctx);
                ctx = nullptr;
                nap(s, 500ms);
                continue;
            }
        }
        std::string why;
        bool timed_out;
        int n = master_round(ctx, regs, coils, round, why, timed_out);
        if (n < 0) {
            // A loaded host can hold a virtual line's bytes up for longer
            // than a frame's silence, and the frame is then lost as on a
            // real line with a gap in it: counted, and bounded by the tests.
            if (timed_out)
                ++s.rtu_lost;
            else
                s.fault("rtu line " + std::to_string(line) + " round " + std::to_string(round) + ": " + why);
            // A late answer must not be taken for the next one.
            nap(s, 300ms);
            // The flush comes after the nap so that bytes arriving during it are discarded too.
            // The port stays open, unlike a TCP connection after a fault.
            modbus_flush(ctx);
            continue;
        }
        s.rtu += static_cast<std::uint64_t>(n);
    }
    drop(ctx);
}

// The four digital inputs, driven through their PIO level words.
void toggle_inputs(const test_board& b, shared_state& s)
{
    const std::string pio = (b.root() / "dev/pio").string();
    for (unsigned n = 0; !s.stop; ++n) {
        int fd = open(pio.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            for (unsigned pin = 0; pin < 4; ++pin) {
                // The pins show the low four bits of n: at n = 5 pins 0 and 2 are high, 1 and 3
                // low. Pin 0 changes on each pass, pin 3 on every eighth.
                std::uint32_t level = ((n >> pin) & 1) ? 1 : 0;
                // One 32-bit word per pin, low byte first, at byte offset 4 * pin.
                unsigned char w[4] = {static_cast<unsigned char>(level), 0, 0, 0};
                if (pwrite(fd, w, 4, 4 * pin) != 4)
                    s.fault("input toggle: pwrite failed");
            }
            close(fd);
            ++s.toggles;
        }
        nap(s, 50ms);
    }
}

// A master setting the clock through 40021-40027 and the trigger 40020.
void set_clock(const test_board& b, shared_state& s, const load_options& o)
{
    modbus_t* ctx = nullptr;
    for (unsigned n = 0; !s.stop; ++n) {
        if (ctx == nullptr && (ctx = tcp_connect(b, o.response_timeout)) == nullptr) {
            s.fault(std::string("clock master: connect: ") + modbus_strerror(errno));
            nap(s, 200ms);
            continue;
        }
        // The first and last fields vary with n, so successive settings differ: n = 61 gives 27
        // and 1.
        const std::uint16_t t[7] = {static_cast<std::uint16_t>(26 + n % 3), 6, 15, 1, 12, 30,
                                    static_cast<std::uint16_t>(n % 60)};
        // The new time goes in before the trigger, and the trigger is not written when the first
        // write failed. Only both together count as a clock set.
        if (modbus_write_registers(ctx, HOLD_AREA.address(REF_CLOCK_NEW), CLOCK_FIELDS, t) != CLOCK_FIELDS ||
            modbus_write_register(ctx, HOLD_AREA.address(REF_CLOCK_SET), 1) != 1) {
            s.fault(std::string("clock master: ") + modbus_strerror(errno));
            drop(ctx);
            continue;
        }
        ++s.clocks;
        nap(s, 300ms);
    }
    drop(ctx);
}

void switch_radio(const test_board& b, shared_state& s)
{
    // "command" (a module found in command mode) is the stand-in's test
    // mode, which vboard's command does not offer: written to sim/radio.
    const char* modes[] = {"silent", "bad-status", "transparent", "command"};
    // Each mode holds for about 1.5 s, so all four take some 6 s; a shorter run does not see them
    // all.
    for (unsigned n = 0; !s.stop; ++n) {
        const std::string mode = modes[n % std::size(modes)];
        const bool done =
            mode == "command" ? write_text(b.root() / "sim/radio", mode + "\n") : b.vboard({"radio", mode}) == 0;
        if (!done)
            s.fault("radio switch failed");
        ++s.radios;
        nap(s, 1500ms);
    }
    // Runs after stop, and run_load joins this thread, so the radio is asked back to "ok" before
    // run_load returns.
    b.vboard({"radio", "ok"});
}

} // namespace

load_result run_load(const test_board& b, const load_options& o, std::chrono::milliseconds duration)
{
    shared_state s;
    std::vector<std::thread> threads;
    // The churners take the numbers after the long-lived masters: with 8 and 2, k = 8 and 9
    // reconnect after each round.
    for (int k = 0; k < o.tcp_masters + o.tcp_churners; ++k)
        threads.emplace_back(tcp_master, std::cref(b), std::ref(s), std::cref(o), k, k >= o.tcp_masters);
    for (int line : o.rtu_lines)
        threads.emplace_back(rtu_master, std::cref(b), std::ref(s), line);
    if (o.toggle_inputs)
        threads.emplace_back(toggle_inputs, std::cref(b), std::ref(s));
    if (o.set_clock)
        threads.emplace_back(set_clock, std::cref(b), std::ref(s), std::cref(o));
    if (o.radio_failing)
        threads.emplace_back(switch_radio, std::cref(b), std::ref(s));
    std::this_thread::sleep_for(duration);
    // The RTU minimum is a total over all lines. It and the clock minimum are ignored when no
    // thread does that work, as they could never be met.
    auto reached = [&] {
        return s.tcp >= o.min_tcp_exchanges && (o.rtu_lines.empty() || s.rtu >= o.min_rtu_exchanges) &&
               (!o.set_clock || s.clocks >= o.min_clock_sets);
    };
    // Lost RTU requests, input toggles and radio switches are left out: they go on even when the
    // board has stopped answering, and would hide a stall.
    auto work = [&] { return s.tcp + s.rtu + s.clocks; };
    std::uint64_t last = work();
    auto moved = std::chrono::steady_clock::now();
    while (!reached()) {
        std::this_thread::sleep_for(20ms);
        if (work() != last) {
            last = work();
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved >= o.stall) {
            s.fault("the load stalled: no exchange for " + std::to_string(o.stall.count()) + " s");
            break;
        }
    }
    // The threads hold references to s, b and o, so they must all have ended before this function
    // returns.
    s.stop = true;
    for (auto& t : threads)
        t.join();
    load_result r;
    r.tcp_exchanges = s.tcp;
    r.rtu_exchanges = s.rtu;
    r.rtu_lost = s.rtu_lost;
    r.connects = s.connects;
    r.input_toggles = s.toggles;
    r.clock_sets = s.clocks;
    r.radio_switches = s.radios;
    // With the threads joined nothing else uses the list, so it is moved without the lock.
    r.faults = std::move(s.faults);
    return r;
}

bool rtu_lost_ok(const load_result& r)
{
    // Multiplying avoids a division by zero and rounding: 3 lost need at least 300 exchanges, and
    // none lost out of none passes.
    return r.rtu_lost * 100 <= r.rtu_exchanges;
}

std::vector<std::string> sanitizer_reports(const std::string& console)
{
    // Keeps only the line bearing the mark, not the stack trace after it; a line with two marks is
    // listed twice.
    std::vector<std::string> found;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
        for (const char* mark :
             {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
            if (line.find(mark) != std::string::npos)
                found.push_back(line);
    return found;
}
