// Start-up and the main cycle on a fresh virtual board: FRAM refusals, the
// watchdog, the published clock and the clock-setting trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/board_fixture.hpp"

namespace {

struct temp_root {
    fs::path dir;
    temp_root()
    {
        std::string t = (fs::temp_directory_path() / "gw-direct-XXXXXX").string();
        dir = mkdtemp(t.data());
        fs::create_directories(dir / "dev");
    }
    ~temp_root() { fs::remove_all(dir); }
    void file(const char* name, std::size_t size) const
    {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, size);
    }
};

std::array<std::uint16_t, 7> clock_regs(const test_board& b)
{
    std::array<std::uint16_t, 7> r{};
    for (unsigned i = 0; i < 7; ++i)
        r[i] = b.reg(REF_CLOCK + i).value_or(0xFFFF);
    return r;
}

} // namespace

TEST(StartUp, WithoutFramEndsWith255AfterItsMessage)
{
    temp_root root; // no dev/fram, no dev/watchdog
    gateway_run r = run_gateway(root.dir, 20s);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("open fram failed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("watchdog open: "), std::string::npos) << r.err;
}

TEST(StartUp, ShortFramIsAMappingFailureReportedAsOne)
{
    temp_root root;
    root.file("dev/fram", 4096);
    root.file("dev/watchdog", 4);
    gateway_run r = run_gateway(root.dir, 20s);
    ASSERT_FALSE(r.killed);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("map fram: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("open fram failed."), std::string::npos);
}

TEST(StartUp, ClosedStandardInputDoesNotTakeTheWatchdog)
{
    temp_root root;
    root.file("dev/fram", FRAM_SIZE);
    root.file("dev/watchdog", 4);
    // The launcher's shell closes descriptor 0 before the gateway starts.
    // It runs until it has fed the watchdog more than 5 times, however long
    // a busy host takes to start it.
    std::atomic<bool> fed{false}, done{false};
    std::thread watch(
        [&] { fed = wait_until([&] { return done || file_u32(root.dir / "dev/watchdog", 0) > 5; }, 60s) && !done; });
    gateway_run r = run_gateway(root.dir, 60s, {{"TEST_CLOSE_STDIN", "1"}}, &fed);
    done = true;
    watch.join();
    EXPECT_TRUE(r.killed) << "gateway ended: " << r.out << r.err;
    EXPECT_EQ(r.err.find("watchdog open"), std::string::npos) << r.err;
    EXPECT_GT(file_u32(root.dir / "dev/watchdog", 0), 5u);
}

TEST(MainCycle, FeedsTheWatchdogAndPublishesTheClockEveryPass)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    const fs::path wd = b.root() / "dev/watchdog";
    ASSERT_TRUE(wait_until([&] { return file_u32(wd, 0) >= 5; }, 20s)) << b.console();
    EXPECT_EQ(file_u32(wd, WATCHDOG_TIMEOUT_AT), static_cast<std::uint32_t>(WATCHDOG_TIMEOUT_S))
        << "the timeout asked at start-up";
    std::uint32_t before = file_u32(wd, 0);
    ASSERT_TRUE(wait_until([&] { return file_u32(wd, 0) >= before + 5; }, 10s));

    // The published clock is the board's (virtual) clock, in local time.
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK + 1).value_or(0) != 0; }, 10s));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    auto r = clock_regs(b);
    EXPECT_EQ(r[0], tm.tm_year - 100);
    EXPECT_EQ(r[1], tm.tm_mon + 1);
    EXPECT_EQ(r[3], tm.tm_wday);

    // A value written over the published seconds lasts at most one pass.
    fram_put(b.root() / "dev/fram", REF_CLOCK + 6, 99);
    EXPECT_TRUE(wait_until([&] { return b.reg(REF_CLOCK + 6).value_or(99) < 60; }, 30s));
    // Nothing set the clock, so the board keeps no offset.
    EXPECT_FALSE(fs::exists(b.root() / "clock_offset"));
}

TEST(MainCycle, ClockSettingTriggerSetsClockAndRtc)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK + 1).value_or(0) != 0; }, 20s)) << b.console();
    const std::time_t host_before = std::time(nullptr);
    const fs::path fram = b.root() / "dev/fram";
    // 2024-02-30 12:00:00 with a wrong weekday and 280 for the year (24).
    const std::array<std::uint16_t, 7> set = {280, 2, 30, 0, 12, 0, 0};
    for (unsigned i = 0; i < 7; ++i)
        fram_put(fram, REF_CLOCK_NEW + i, set[i]);
    fram_put(fram, REF_CLOCK_SET, 65535);

    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK_SET) == 0; }, 30s));
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK) == 24 && b.reg(REF_CLOCK + 1) == 3; }, 30s));
    auto r = clock_regs(b);
    EXPECT_EQ(r[2], 1); // 1 March
    EXPECT_EQ(r[3], 5); // Friday, recomputed
    EXPECT_EQ(r[4], 12);
    EXPECT_LE(r[5], 1);

    // The RTC record: sec, min, hour, mday, mon, year, wday, yday, isdst.
    const fs::path rtc = b.root() / "dev/rtc0";
    EXPECT_EQ(file_u32(rtc, 8), 12u);
    EXPECT_EQ(file_u32(rtc, 12), 1u);
    EXPECT_EQ(file_u32(rtc, 16), 2u);
    EXPECT_EQ(file_u32(rtc, 20), 124u);
    EXPECT_EQ(file_u32(rtc, 24), 5u);

    // The virtual clock moved; the host's did not.
    EXPECT_TRUE(fs::exists(b.root() / "clock_offset"));
    EXPECT_LE(std::abs(std::time(nullptr) - host_before), 30);
}

// A master sets the clock in one request (trigger and time) and reads
// 40011-40020 in one until the trigger reads 0: by then the clock shows the
// new time, every time. Prints how long the new time took to show.
TEST(MainCycle, AClockSettingShowsOnceItsTriggerReadsZero)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    modbus_t* ctx = b.tcp_master();
    ASSERT_NE(ctx, nullptr);
    std::vector<double> ms;
    for (std::uint16_t k = 0; k < 20; ++k) {
        const auto year = static_cast<std::uint16_t>(30 + k); // 2030, 2031, ...
        const std::uint16_t setting[8] = {1, year, 6, 15, 0, 10, 20, 30};
        // Written at a different point of the main cycle each time: the
        // one before has just been taken at the start of a pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(k * 37 % 100));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(modbus_write_registers(ctx, CLOCK_SETTING_GROUP.address(), 8, setting), 8);
        std::uint16_t r[10] = {};
        bool cleared = false, shown = false;
        std::optional<double> shown_after;
        ASSERT_TRUE(wait_until(
            [&] {
                if (modbus_read_registers(ctx, CLOCK_GROUP.address(), 10, r) != 10)
                    return false;
                shown = r[0] == year && r[1] == 6 && r[2] == 15;
                if (shown && !shown_after)
                    shown_after =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                cleared = r[REF_CLOCK_SET - REF_CLOCK] == 0;
                return cleared;
            },
            30s));
        EXPECT_TRUE(shown) << "40020 read 0 with the clock at " << r[0] << "-" << r[1] << "-" << r[2];
        if (shown_after)
            ms.push_back(*shown_after);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        std::printf("the new time showed after a median of %.0f ms, at worst %.0f ms (%zu settings)\n",
                    ms[ms.size() / 2], ms.back(), ms.size());
}

TEST(MainCycle, TriggerLeftAtZeroSetsNothing)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    const fs::path fram = b.root() / "dev/fram";
    ASSERT_TRUE(wait_until([&] { return b.reg(REF_CLOCK + 1).value_or(0) != 0; }, 20s)) << b.console();
    fram_put(fram, REF_CLOCK_NEW, 30);
    const std::uint32_t feeds = file_u32(b.root() / "dev/watchdog", 0);
    ASSERT_TRUE(wait_until([&] { return file_u32(b.root() / "dev/watchdog", 0) >= feeds + 5; }, 10s));
    EXPECT_FALSE(fs::exists(b.root() / "clock_offset"));
    EXPECT_EQ(file_u32(b.root() / "dev/rtc0", 20), 0u);
}

TEST(RegisterImage, AWriteSurvivesSigkillAndRestart)
{
    test_board b;
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(modbus_write_register(m, 99, 0xBEEF), 1); // holding register 40100
    ASSERT_EQ(modbus_write_bit(m, 100, 1), 1);          // coil 101
    modbus_close(m);
    modbus_free(m);

    const pid_t first = b.gateway_pid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    b.stop();
    b.start();
    ASSERT_TRUE(b.wait_tcp_ready()) << b.console();
    ASSERT_NE(b.gateway_pid(), first);
    m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    std::uint16_t v = 0;
    std::uint8_t bit = 0;
    EXPECT_EQ(modbus_read_registers(m, 99, 1, &v), 1);
    EXPECT_EQ(v, 0xBEEF);
    EXPECT_EQ(modbus_read_bits(m, 100, 1, &bit), 1);
    EXPECT_EQ(bit, 1);
    modbus_close(m);
    modbus_free(m);
}
