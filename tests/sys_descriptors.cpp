// The gateway with its descriptors run out: a limit of 32 and 200 masters
// that connect and stay idle. The connection engine gives the idlest up for
// each newcomer, so the count moves between the limit and a few below it:
// whatever it is when a main cycle opens a file, the published clock stays
// the board's, the LEDs blink on, and a clock setting is either applied or
// says why not (the exact failures are the unit tests' in unit_board,
// unit_tcp_heartbeat and unit_lib_timer).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "support/board_fixture.hpp"
#include "sys_tcp_raw.hpp"

namespace {

std::string led(const test_board& b)
{
    std::ifstream in(b.root() / "sys/class/leds/run/brightness");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool set_year(modbus_t* ctx, std::uint16_t year)
{
    const std::uint16_t setting[8] = {1, year, 6, 15, 0, 12, 0, 0};
    return modbus_write_registers(ctx, CLOCK_SETTING_GROUP.address(), 8, setting) == 8;
}

TEST(Descriptors, RunningOutCostsNoBehaviour)
{
    char tmpl[] = "/tmp/gw-nofile-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path wrapper = dir / "nofile.py";
    std::ofstream(wrapper) << "import os, resource, signal, sys\n"
                              "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                              "resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))\n"
                              "os.execvp(sys.argv[1], sys.argv[1:])\n";
    board_options o;
    o.env["VBOARD_EMULATOR"] = emulator_through("/usr/bin/python3 " + wrapper.string());
    o.env["TZ"] = "UTC0";
    test_board b(o);
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();

    // The board's clock set away from the host's, by a master that stays.
    modbus_t* ctx = b.tcp_master();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(set_year(ctx, 40));
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK) == 40 && b.reg(REF_CLOCK_SET) == 0; }, 30s)) << b.console();

    // 200 more masters, idle: the gateway's descriptors run out.
    std::vector<std::unique_ptr<raw_master>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<raw_master>(b.tcp_port()));
    auto open_fds = [&] {
        const fs::path fds = fs::path("/proc") / std::to_string(b.gateway_pid()) / "fd";
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    // At the limit, or one below it while a connection given up drains.
    ASSERT_TRUE(wait_until([&] { return open_fds() >= 31; }, 30s))
        << "the descriptors never ran out: " << open_fds() << " open";

    // Main cycles go by: the clock stays the board's, the LED blinks.
    const std::uint32_t feeds = watchdog_feeds(b);
    ASSERT_TRUE(wait_progress([&] { return std::uint64_t{watchdog_feeds(b)}; }, feeds + 20, 10s));
    EXPECT_EQ(b.reg(REF_CLOCK), 40) << "the published clock fell back to the host's";
    const std::string before = led(b);
    EXPECT_TRUE(wait_until([&] { return led(b) != before; }, 5s)) << "the run LED froze at " << before;

    // A setting is cleared, and either applied or it says why not.
    ASSERT_TRUE(set_year(ctx, 41));
    EXPECT_TRUE(wait_until([&] { return b.reg(REF_CLOCK_SET) == 0; }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            return b.reg(REF_CLOCK) == 41 || b.console().find("set clock: Too many open files") != std::string::npos;
        },
        10s))
        << "a setting neither applied nor refused on the console\n"
        << b.console();

    idle.clear();
    modbus_close(ctx);
    modbus_free(ctx);
    fs::remove_all(dir);
}

} // namespace
