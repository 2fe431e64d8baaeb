// The gateway killed or stopped under a master's writes: what it acknowledged
// is in the image when it comes back, and masters are served again; a
// gateway that ends is started again after a second, a hung one by the
// watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "support/board_fixture.hpp"
#include "support/load.hpp"

namespace {

constexpr int REGS = 1200, NREGS = 200; // holding registers 41201-41400
constexpr int COILS = 1200, NCOILS = 200;

// One write of a burst: registers or coils, from first on.
struct write_op {
    bool coils;
    int first;
    std::vector<std::uint16_t> values;
};

// What the image must hold: the last acknowledged value of every element,
// or the value of the one write that was in flight when the gateway died.
struct image_model {
    std::vector<std::uint16_t> regs = std::vector<std::uint16_t>(NREGS, 0);
    std::vector<std::uint16_t> coils = std::vector<std::uint16_t>(NCOILS, 0);
    std::optional<write_op> in_flight;

    void acked(const write_op& w)
    {
        auto& area = w.coils ? coils : regs;
        for (std::size_t i = 0; i < w.values.size(); ++i)
            area[static_cast<std::size_t>(w.first) + i] = w.values[i];
    }

    // Empty when the image holds what it must; else the first difference.
    std::string compare(bool are_coils, const std::vector<std::uint16_t>& got) const
    {
        const auto& want = are_coils ? coils : regs;
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (got[i] == want[i])
                continue;
            if (in_flight && in_flight->coils == are_coils && static_cast<int>(i) >= in_flight->first &&
                i < static_cast<std::size_t>(in_flight->first) + in_flight->values.size() &&
                got[i] == in_flight->values[i - static_cast<std::size_t>(in_flight->first)])
                continue;
            return std::string(are_coils ? "coil " : "register ") + std::to_string(i) + ": " + std::to_string(got[i]) +
                   " instead of " + std::to_string(want[i]);
        }
        return {};
    }
};

// The next write of a burst: blocks of registers, single registers, runs of
// coils and single coils, each value different from the one before.
write_op next_write(std::mt19937& rng, unsigned seq)
{
    write_op w;
    switch (seq % 4) {
    case 0:
        w.coils = false;
        w.values.resize(1 + rng() % 20);
        break;
    case 1:
        w.coils = false;
        w.values.resize(1);
        break;
    case 2:
        w.coils = true;
        w.values.resize(1 + rng() % 40);
        break;
    default:
        w.coils = true;
        w.values.resize(1);
        break;
    }
    const int n = w.coils ? NCOILS : NREGS;
    w.first = static_cast<int>(rng() % static_cast<unsigned>(n - static_cast<int>(w.values.size()) + 1));
    for (auto& v : w.values)
        v = w.coils ? static_cast<std::uint16_t>(rng() & 1) : static_cast<std::uint16_t>(seq * 7919u + rng() % 7);
    return w;
}

bool send_write(modbus_t* m, const write_op& w)
{
    const int n = static_cast<int>(w.values.size());
    if (!w.coils)
        return n == 1 ? modbus_write_register(m, REGS + w.first, w.values[0]) == 1
                      : modbus_write_registers(m, REGS + w.first, n, w.values.data()) == n;
    std::vector<std::uint8_t> bits(w.values.begin(), w.values.end());
    return n == 1 ? modbus_write_bit(m, COILS + w.first, bits[0]) == 1
                  : modbus_write_bits(m, COILS + w.first, n, bits.data()) == n;
}

// The test range read back over Modbus; empty on failure.
std::vector<std::uint16_t> read_back(modbus_t* m, bool coils)
{
    std::vector<std::uint16_t> out;
    if (coils) {
        std::vector<std::uint8_t> bits(NCOILS);
        if (modbus_read_bits(m, COILS, NCOILS, bits.data()) != NCOILS)
            return {};
        out.assign(bits.begin(), bits.end());
        return out;
    }
    out.resize(NREGS);
    for (int at = 0; at < NREGS; at += 100)
        if (modbus_read_registers(m, REGS + at, 100, out.data() + at) != 100)
            return {};
    return out;
}

// Every thread of the process has stopped: SIGSTOP takes effect on each
// thread on its own, a little after kill returns.
bool all_threads_stopped(pid_t pid)
{
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    int seen = 0;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        auto close_paren = all.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= all.size() || all[close_paren + 2] != 'T')
            return false;
        ++seen;
    }
    return seen > 0;
}

struct master_ptr {
    modbus_t* m;
    explicit master_ptr(modbus_t* ctx) : m(ctx) { }
    ~master_ptr()
    {
        if (m) {
            modbus_close(m);
            modbus_free(m);
        }
    }
};

} // namespace

TEST(Faults, SigkillDuringWritesLosesNoAcknowledgedWrite)
{
    constexpr int KILLS = 100;
    test_board b;
    image_model model;
    std::mt19937 rng(20261223), when(7);
    unsigned seq = 0;
    std::uint64_t acked_total = 0;
    auto started = std::chrono::steady_clock::now();
    for (int kill_no = 0; kill_no < KILLS; ++kill_no) {
        ASSERT_TRUE(b.wait_tcp_ready()) << "restart " << kill_no << "\n" << b.console();
        master_ptr m(b.tcp_master());
        ASSERT_NE(m.m, nullptr);
        // Everything acknowledged before the last kill is there.
        for (bool coils : {false, true}) {
            std::vector<std::uint16_t> got = read_back(m.m, coils);
            ASSERT_FALSE(got.empty()) << "restart " << kill_no << ": " << modbus_strerror(errno);
            std::string diff = model.compare(coils, got);
            ASSERT_TRUE(diff.empty()) << "restart " << kill_no << ": " << diff;
            // What the image holds now is the base of the next round.
            (coils ? model.coils : model.regs) = got;
        }
        model.in_flight.reset();

        // A burst of writes, the gateway killed at a random moment in it.
        std::atomic<int> acks{0};
        std::mutex mu;
        std::optional<write_op> pending;
        std::vector<write_op> done;
        std::thread burst([&] {
            for (;;) {
                write_op w = next_write(rng, seq++);
                {
                    std::lock_guard lock(mu);
                    pending = w;
                }
                if (!send_write(m.m, w))
                    return;
                std::lock_guard lock(mu);
                done.push_back(w);
                pending.reset();
                ++acks;
            }
        });
        const pid_t gw = b.gateway_pid();
        wait_until([&] { return acks > 0; }, 30s);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(when)));
        ASSERT_EQ(kill(gw, SIGKILL), 0);
        burst.join();
        ASSERT_GT(acks.load(), 0) << "no write acknowledged before kill " << kill_no;
        acked_total += static_cast<std::uint64_t>(acks.load());
        for (const write_op& w : done)
            model.acked(w);
        model.in_flight = pending;

        b.stop();
        b.start();
    }
    ASSERT_TRUE(b.wait_tcp_ready());
    master_ptr m(b.tcp_master());
    ASSERT_NE(m.m, nullptr);
    for (bool coils : {false, true}) {
        std::vector<std::uint16_t> got = read_back(m.m, coils);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(model.compare(coils, got), "");
    }
    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("kills: %d, writes acknowledged %llu, %.1f s\n", KILLS, static_cast<unsigned long long>(acked_total),
                secs);
}

TEST(Faults, StoppedGatewayIsRestartedByTheWatchdogWithTheImageIntact)
{
    constexpr int TIMEOUT_S = 2;
    board_options o;
    o.env["VBOARD_WATCHDOG_TIMEOUT"] = std::to_string(TIMEOUT_S);
    test_board b(o);
    ASSERT_TRUE(b.wait_tcp_ready());
    master_ptr m(b.tcp_master());
    ASSERT_NE(m.m, nullptr);
    std::vector<std::uint16_t> regs(50);
    for (std::size_t i = 0; i < regs.size(); ++i)
        regs[i] = static_cast<std::uint16_t>(0xA000 + i);
    ASSERT_EQ(modbus_write_registers(m.m, REGS, 50, regs.data()), 50);
    const std::uint8_t bits[5] = {1, 0, 1, 1, 0};
    ASSERT_EQ(modbus_write_bits(m.m, COILS, 5, bits), 5);

    // A running gateway feeds its watchdog and is left alone, for longer
    // than the timeout by its own count of keepalives (ten a second).
    const pid_t gw = b.gateway_pid();
    ASSERT_TRUE(wait_progress([&] { return watchdog_feeds(b); }, watchdog_feeds(b) + 10 * (TIMEOUT_S + 1), 20s));
    ASSERT_EQ(b.gateway_pid(), gw);

    ASSERT_EQ(kill(gw, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return all_threads_stopped(gw); }, 30s));
    modbus_set_response_timeout(m.m, 0, 500000);
    std::uint16_t one;
    EXPECT_EQ(modbus_read_registers(m.m, REGS, 1, &one), -1) << "a stopped gateway answered";
    // Restarted once the keepalives have stopped for the timeout (counted
    // from the last one, which a slow or emulated gateway may have sent well
    // before the stop); a default timeout of 15 s would not be waited for.
    ASSERT_TRUE(wait_until([&] { return b.gateway_pid() > 0 && b.gateway_pid() != gw; }, 12s)) << b.console();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_TRUE(b.wait_console("watchdog expired"));
    EXPECT_TRUE(wait_until([&] { return kill(gw, 0) != 0; }, 30s)) << "the stopped gateway is still there";

    ASSERT_TRUE(b.wait_tcp_ready());
    master_ptr again(b.tcp_master());
    ASSERT_NE(again.m, nullptr);
    std::vector<std::uint16_t> got(50);
    ASSERT_EQ(modbus_read_registers(again.m, REGS, 50, got.data()), 50);
    EXPECT_EQ(got, regs);
    std::uint8_t got_bits[5] = {};
    ASSERT_EQ(modbus_read_bits(again.m, COILS, 5, got_bits), 5);
    EXPECT_TRUE(std::equal(bits, bits + 5, got_bits));
    for (const auto& report : sanitizer_reports(b.console()))
        ADD_FAILURE() << report;
    std::printf("stopped gateway restarted after %.1f s (watchdog timeout %d s)\n", took, TIMEOUT_S);
}

// A gateway that ends is started again a second after it ended, as the
// board's service does, with a line that says how: never at once, and never
// by the watchdog, whose timeout here is an hour.
TEST(Faults, KilledGatewayIsStartedAgainAfterASecondWithTheImageIntact)
{
    board_options o;
    o.env["VBOARD_WATCHDOG_TIMEOUT"] = "3600";
    test_board b(o);
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    {
        master_ptr m(b.tcp_master());
        ASSERT_NE(m.m, nullptr);
        ASSERT_EQ(modbus_write_register(m.m, REGS, 0xBEEF), 1);
    }
    const std::pair<int, const char*> ways[] = {
        {SIGKILL, "vboard: gateway killed by signal 9 (SIGKILL); starting it again in 1 s\n"},
        {SIGTERM, "vboard: gateway killed by signal 15 (SIGTERM); starting it again in 1 s\n"},
    };
    for (auto [sig, line] : ways) {
        SCOPED_TRACE(line);
        const pid_t gw = b.gateway_pid();
        ASSERT_GT(gw, 0);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(gw, sig), 0);
        ASSERT_TRUE(wait_until([&] { return b.gateway_pid() > 0 && b.gateway_pid() != gw; }, 60s)) << b.console();
        EXPECT_GE(std::chrono::steady_clock::now() - killed, 1s) << "started again at once";
        EXPECT_TRUE(b.wait_console(line)) << b.console();
        ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
        master_ptr m(b.tcp_master());
        ASSERT_NE(m.m, nullptr);
        std::uint16_t v = 0;
        ASSERT_EQ(modbus_read_registers(m.m, REGS, 1, &v), 1);
        EXPECT_EQ(v, 0xBEEF);
    }
    EXPECT_EQ(b.console().find("watchdog expired"), std::string::npos) << b.console();
}

// Without its FRAM the gateway exits with status 255 at once; it is started
// again every second, and once the FRAM is in place it stays up and serves.
TEST(Faults, GatewayThatExitsIsStartedAgainUntilItRuns)
{
    board_options o;
    o.without = {"fram"};
    o.env["VBOARD_WATCHDOG_TIMEOUT"] = "3600";
    test_board b(o);
    const std::string exited = "vboard: gateway exited with status 255; starting it again in 1 s\n";
    ASSERT_TRUE(wait_until([&] { return b.console_count(exited) >= 2; }, 60s)) << b.console();
    {
        // Whole before the gateway can see it: a short FRAM would be mapped.
        const fs::path fram = b.root() / "dev/fram", fresh = b.root() / "dev/fram.new";
        std::ofstream(fresh, std::ios::binary).close();
        fs::resize_file(fresh, FRAM_SIZE);
        fs::rename(fresh, fram);
    }
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    const pid_t gw = b.gateway_pid();
    master_ptr m(b.tcp_master());
    ASSERT_NE(m.m, nullptr);
    std::uint16_t v = 1;
    EXPECT_EQ(modbus_read_registers(m.m, REGS, 1, &v), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(b.gateway_pid(), gw);
    EXPECT_EQ(b.console().find("watchdog expired"), std::string::npos) << b.console();
}
