// The clock after January 2038, set and read back by a Modbus TCP master, and
// the launcher's filter holding for whatever binary it runs (also a board
// gateway under the emulator, whose calls become the host's).
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "support/board_fixture.hpp"

namespace {

std::int32_t le32(const fs::path& p, off_t off)
{
    return static_cast<std::int32_t>(file_u32(p, off));
}

long long clock_offset(const fs::path& root)
{
    std::ifstream in(root / "clock_offset");
    long long off = 0;
    in >> off;
    return off;
}

// Runs the clock probe as the gateway is run: under the filter, and under
// the gateway's emulator, if any. Returns its exit status and output.
std::pair<int, std::string> run_probe_sandboxed()
{
    const char* env = std::getenv("TEST_CLOCK_PROBE");
    std::string probe = env && *env ? env : CLOCK_PROBE_BIN;
    int out[2];
    if (pipe(out) != 0)
        return {-1, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (!sandbox_forbid_clock_setting())
            _exit(126);
        std::vector<std::string> args = gateway_emulator();
        args.push_back(probe);
        exec_args(args);
    }
    close(out[1]);
    std::string text;
    std::array<char, 256> buf;
    for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) > 0;)
        text.append(buf.data(), static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

} // namespace

TEST(Clock, SetPast2038ThroughTcpAndReadBack)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    ASSERT_TRUE(b.wait_tcp_ready(60s)) << b.console();
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);

    // 2040-06-15 10:20:30, a Friday; the time first, then the trigger.
    const std::array<std::uint16_t, 7> set = {40, 6, 15, 5, 10, 20, 30};
    ASSERT_EQ(modbus_write_registers(m, HOLD_AREA.address(REF_CLOCK_NEW), CLOCK_FIELDS, set.data()), 7);
    const std::uint16_t go = 1;
    ASSERT_EQ(modbus_write_registers(m, HOLD_AREA.address(REF_CLOCK_SET), 1, &go), 1);

    std::array<std::uint16_t, 8> r{};
    auto read_clock = [&] {
        return modbus_read_registers(m, HOLD_AREA.address(REF_CLOCK), CLOCK_FIELDS, r.data()) == CLOCK_FIELDS;
    };
    ASSERT_TRUE(wait_until([&] { return read_clock() && r[0] == 40; }, 10s)) << b.console();
    EXPECT_EQ(r[1], 6);
    EXPECT_EQ(r[2], 15);
    EXPECT_EQ(r[3], 5);
    EXPECT_EQ(r[4], 10);
    EXPECT_EQ(r[5], 20);
    EXPECT_GE(r[6], 30);
    std::uint16_t trigger = 0xFFFF;
    EXPECT_EQ(modbus_read_registers(m, HOLD_AREA.address(REF_CLOCK_SET), 1, &trigger), 1);
    EXPECT_EQ(trigger, 0);

    // And the clock runs on from there.
    const std::uint16_t first_sec = r[6];
    EXPECT_TRUE(wait_until([&] { return read_clock() && r[6] != first_sec; }, 10s));
    EXPECT_EQ(r[0], 40);
    modbus_close(m);
    modbus_free(m);

    // The board's clock holds a count past 2^31 seconds: 2223368430 is
    // 2040-06-15 10:20:30 UTC.
    long long board_now = static_cast<long long>(std::time(nullptr)) + clock_offset(b.root());
    EXPECT_NEAR(static_cast<double>(board_now), 2223368430.0, 60.0);

    // The RTC record: sec, min, hour, mday, mon, year, wday, yday, isdst.
    const fs::path rtc = b.root() / "dev/rtc0";
    EXPECT_EQ(le32(rtc, 0), 30);
    EXPECT_EQ(le32(rtc, 4), 20);
    EXPECT_EQ(le32(rtc, 8), 10);
    EXPECT_EQ(le32(rtc, 12), 15);
    EXPECT_EQ(le32(rtc, 16), 5);
    EXPECT_EQ(le32(rtc, 20), 140);
    EXPECT_EQ(le32(rtc, 24), 5);
}

// The trigger and the time in one request: the setting is taken whole.
TEST(Clock, SetWithItsTriggerInOneRequest)
{
    test_board b({.without = {}, .env = {{"TZ", "UTC0"}}, .prepare = {}});
    ASSERT_TRUE(b.wait_tcp_ready(60s)) << b.console();
    modbus_t* m = b.tcp_master();
    ASSERT_NE(m, nullptr);
    // The trigger, then 2040-06-15 10:20:30.
    const std::array<std::uint16_t, 1 + CLOCK_FIELDS> set = {1, 40, 6, 15, 5, 10, 20, 30};
    ASSERT_EQ(modbus_write_registers(m, HOLD_AREA.address(REF_CLOCK_SET), set.size(), set.data()), 8);
    std::array<std::uint16_t, CLOCK_FIELDS> r{};
    EXPECT_TRUE(wait_until(
        [&] {
            return modbus_read_registers(m, HOLD_AREA.address(REF_CLOCK), CLOCK_FIELDS, r.data()) == CLOCK_FIELDS &&
                   r[0] == 40;
        },
        10s))
        << b.console();
    EXPECT_EQ((std::array<std::uint16_t, 5>{r[1], r[2], r[3], r[4], r[5]}),
              (std::array<std::uint16_t, 5>{6, 15, 5, 10, 20}));
    std::uint16_t trigger = 0xFFFF;
    EXPECT_EQ(modbus_read_registers(m, HOLD_AREA.address(REF_CLOCK_SET), 1, &trigger), 1);
    EXPECT_EQ(trigger, 0);
    modbus_close(m);
    modbus_free(m);
}

TEST(Clock, LauncherRefusesEveryClockSettingCall)
{
    auto [status, out] = run_probe_sandboxed();
    EXPECT_EQ(status, 0) << out;
    // Each line: the call and its errno; EPERM is the filter's refusal.
    std::istringstream lines(out);
    int calls = 0;
    for (std::string name; lines >> name;) {
        int e = -1;
        lines >> e;
        EXPECT_EQ(e, EPERM) << name;
        ++calls;
    }
    EXPECT_GE(calls, 5) << out;
}
