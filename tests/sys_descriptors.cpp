// The gateway with its descriptors run out: a limit of 32 and 200 masters
// that connect and stay idle. The published clock stays the board's, the
// LEDs blink on, and a clock setting that cannot be applied says so.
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
    std::string emulator = "/usr/bin/python3 " + wrapper.string();
    for (const std::string& w : gateway_emulator())
        emulator += " " + w;
    board_options o;
    o.env["VBOARD_EMULATOR"] = emulator;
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
    ASSERT_TRUE(wait_until([&] { return open_fds() >= 32; }, 30s))
        << "the descriptors did not run out: " << open_fds() << " open";

    // Main cycles go by: the clock stays the board's, the LED blinks.
    const std::uint32_t feeds = watchdog_feeds(b);
    ASSERT_TRUE(wait_progress([&] { return std::uint64_t{watchdog_feeds(b)}; }, feeds + 20, 10s));
    EXPECT_EQ(b.reg(REF_CLOCK), 40) << "the published clock fell back to the host's";
    const std::string before = led(b);
    EXPECT_TRUE(wait_until([&] { return led(b) != before; }, 5s)) << "the run LED froze at " << before;

    // A setting that cannot be applied is cleared and says so.
    ASSERT_TRUE(set_year(ctx, 41));
    EXPECT_TRUE(b.wait_console("set clock: Too many open files")) << b.console();
    EXPECT_TRUE(wait_until([&] { return b.reg(REF_CLOCK_SET) == 0; }, 10s));
    EXPECT_EQ(b.reg(REF_CLOCK), 40);

    idle.clear();
    modbus_close(ctx);
    modbus_free(ctx);
    fs::remove_all(dir);
}

} // namespace
