// Heartbeat ticker and status LEDs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/time.h>
#include <vector>

#include "drivers/board.hpp"
#include "drivers/led_driver.hpp"
#include "support/board_fixture.hpp"
#include "task/task.hpp"

namespace {

// Checks the LED writers and the heartbeat ticker against a temporary directory tree that takes
// the place of the board's root. A led_dir points GATEWAY_ROOT at its tree before board_init runs,
// the tests then switch the LEDs through the driver or the heartbeat task, and led() reads back
// what reached the brightness files. The root variable, the descriptor limit and the interval
// timer belong to the whole process, so a test that changes one puts it back or clears it.
struct led_dir {
    fs::path root;
    explicit led_dir(bool with_files = true)
    {
        std::string t = (fs::temp_directory_path() / "led-unit-XXXXXX").string();
        root = mkdtemp(t.data());
        if (with_files)
            for (const char* led : {"run", "err"}) {
                fs::create_directories(root / "sys/class/leds" / led);
                std::ofstream(root / "sys/class/leds" / led / "brightness").close();
            }
        setenv("GATEWAY_ROOT", root.c_str(), 1);
        EXPECT_TRUE(board_init());
    }
    ~led_dir()
    {
        // An LED's file outlives the call that opened it, so it is closed here; otherwise the next
        // test's writes could go to this deleted tree.
        led_close();
        unsetenv("GATEWAY_ROOT");
        fs::remove_all(root);
    }
    std::string led(const char* name) const
    {
        std::ifstream in(root / "sys/class/leds" / name / "brightness", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::size_t open_descriptors()
{
    // The iterator's own descriptor is counted too, equally in every call, so differences between
    // two counts hold.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

} // namespace

TEST(Led, WritesExactlyTheDigitAndNewline)
{
    led_dir d;
    struct row {
        unsigned char on_off;
        const char* text;
    };
    // Any nonzero value reads back as 1. The whole file is compared, so appending would fail at
    // the second row with "1\n0\n".
    for (row r : {row{1, "1\n"}, row{0, "0\n"}, row{2, "1\n"}, row{255, "1\n"}, row{0, "0\n"}}) {
        run_led_onoff(r.on_off);
        err_led_onoff(r.on_off);
        EXPECT_EQ(d.led("run"), r.text) << int(r.on_off);
        EXPECT_EQ(d.led("err"), r.text) << int(r.on_off);
    }
}

TEST(Led, MissingFilesLeaveNothingOpen)
{
    led_dir d(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        run_led_onoff(1);
        err_led_onoff(0);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Once open, a LED's file stays open: the heartbeat goes on when the
// process has no descriptor left, and costs none a blink.
TEST(Led, BlinksOnWithNoDescriptorLeft)
{
    led_dir d;
    // Both files must be opened before the limit drops, since a first open later would find no
    // descriptor.
    run_led_onoff(1);
    err_led_onoff(1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, which lets an unprivileged process raise it again.
    low.rlim_cur = open_descriptors() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor the limit leaves, taken.
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    // Saved at once because later calls may overwrite errno; the checks wait until descriptors are
    // free, as led() needs one.
    const int err = errno;
    run_led_onoff(0);
    err_led_onoff(0);
    for (int fd : taken)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(d.led("run"), "0\n");
    EXPECT_EQ(d.led("err"), "0\n");
}

TEST(Heartbeat, StepsSwitchBothLedsTogetherAndAlternate)
{
    led_dir d;
    err_led_task();
    std::string first = d.led("run");
    EXPECT_EQ(d.led("err"), first);
    for (int i = 0; i < 4; ++i) {
        err_led_task();
        EXPECT_EQ(d.led("err"), d.led("run"));
        EXPECT_NE(d.led("run"), first) << "step " << i;
        // Each step is compared with the one before, so the starting state may be on or off.
        first = d.led("run");
    }
}

TEST(Heartbeat, TickerSettings)
{
    // The timer must not end the test process when it fires.
    std::signal(SIGALRM, SIG_IGN);
    struct row {
        int msecs, result;
        long sec, usec;
    };
    // 1500 ms splits into 1 s and 500000 us; 0 leaves the timer disarmed.
    for (row r : {row{500, 0, 0, 500000}, row{1500, 0, 1, 500000}, row{0, 0, 0, 0}}) {
        EXPECT_EQ(set_ticker(r.msecs), r.result) << r.msecs;
        itimerval now{};
        ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
        EXPECT_EQ(now.it_interval.tv_sec, r.sec) << r.msecs;
        EXPECT_EQ(now.it_interval.tv_usec, r.usec) << r.msecs;
        // The first expiry is counting down from the period.
        EXPECT_LE(now.it_value.tv_sec * 1000000L + now.it_value.tv_usec, r.sec * 1000000L + r.usec);
    }
    EXPECT_EQ(set_ticker(-1), -1);
    EXPECT_EQ(errno, EINVAL);
    set_ticker(0);
}
